// Temporary files that stand in for a file while its new content is being
// written. The temporary is created in the target's own directory under a
// hidden name of a fixed form (".zidi-" + 12 hex digits + ".tmp"),
// exclusively and with mode 0600, receives the data and the metadata, and
// is renamed over the target only when complete: a write that fails or is
// killed never leaves the target half old and half new.
//
// A killed process may leave its temporary behind: os_tmp_name_is
// recognises the name, so that listings leave it out and the next run
// removes it. A user's own file of exactly that form is treated alike.
//
// A partial temporary (".zidi-" + 12 hex digits + ".part") is the
// temporary of a big file whose writing may be resumed: its name is fixed
// by the target's name and a key (the source's identity, see
// os_tmp_partial_name), and it stays when the object goes without a commit
// (a failed or interrupted write, a killed process), so that a later write
// of the same content can start from it (resume). Only discard removes it.
// While an object holds a partial it keeps an exclusive flock on it, so two
// writers never share one.
//
// An os_tmp_file is used by one thread at a time; distinct objects are
// independent. Failures give -1 with errno set.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/os/beneath.h"

// True when `name` (one path component) has the form of a temporary's
// name, partial ones included.
bool os_tmp_name_is(std::string_view name);
// True when `name` has the form of a partial temporary's name.
bool os_tmp_partial_name_is(std::string_view name);
// The partial temporary's name for the target `leaf` and `key`: 6 hex
// digits from each, so the partials of one target share the prefix
// os_tmp_partial_prefix(leaf).
std::string os_tmp_partial_name(std::string_view leaf, std::string_view key);
std::string os_tmp_partial_prefix(std::string_view leaf);
// A partial temporary last written longer ago than this is not resumed.
constexpr int64_t kOsTmpPartialMaxAgeSec = 24 * 3600;

class os_tmp_file {
 public:
  os_tmp_file() = default;
  os_tmp_file(const os_tmp_file&) = delete;
  os_tmp_file& operator=(const os_tmp_file&) = delete;
  // Removes the temporary unless it was committed or is partial.
  ~os_tmp_file();

  // Creates the temporary for the plain path `target` in its directory.
  int create(const std::string& target);
  // Creates it for the entry `leaf` of the directory open at `dirfd` (the
  // descriptor is duplicated; the caller keeps its own).
  int create_at(int dirfd, std::string_view leaf);

  // Locates the partial temporary `name` (os_tmp_partial_name) of
  // `target` (or of `leaf` below `dirfd`) and opens it with its content
  // when it is a regular file of one link, owned by this process's user,
  // written within kOsTmpPartialMaxAgeSec and not held by another writer:
  // 1 (its extended attributes are removed). Otherwise 0: an old or
  // unusable one is removed, one of another user or writer left alone (the
  // temporary then becomes an ordinary one); nothing is made yet, make or
  // defer follows. -1 on failure.
  int resume(const std::string& target, std::string_view name);
  int resume_at(int dirfd, std::string_view leaf, std::string_view name);
  // After resume gave 0: creates the temporary empty (make), or prepares it
  // as a clone made at the first change (defer, see defer_clone). 0 or -1.
  int make() { return open_in_dir(); }
  void defer() { deferred_ = true; }
  // True when the temporary is a partial one.
  bool partial() const { return !fixed_name_.empty(); }

  // Prepare the temporary of `target` (or of `leaf` below `dirfd`) without
  // making it: make_clone makes it, as a copy of the target, when the first
  // change comes, so that a target found unchanged is never copied.
  int defer_clone(const std::string& target);
  int defer_clone_at(int dirfd, std::string_view leaf);
  // True between defer_clone and make_clone: no temporary exists yet and
  // the target itself holds the content.
  bool deferred() const { return deferred_; }
  // Makes a deferred temporary: create, then clone_target. Nothing when the
  // temporary is not deferred. 0, or -1.
  int make_clone(int64_t* copied);

  // Makes the temporary a copy of the target's data inside the kernel:
  // shared blocks (FICLONE) where the file system can, else
  // copy_file_range, else a read/write loop. A missing target or one that
  // is not a regular file leaves the temporary empty. `*copied` receives
  // the bytes copied without sharing (0 for a clone). 0, or -1.
  int clone_target(int64_t* copied);
  // Gives the temporary the user-namespace extended attributes and the
  // POSIX ACLs of the target it will replace (none when the target is missing or not a
  // regular file, nothing while deferred). 0, or -1 when one could not be
  // copied.
  int copy_target_xattrs();

  // Closes the temporary and puts it in the target's place (nothing for a
  // deferred one, which was never made): a rename, or
  // for a temporary that clone_target filled by copying, an exchange of the
  // two names and the removal of the old file. 0, or -1 with the temporary
  // still present (discard or the destructor removes it).
  int commit();
  // Removes the temporary, a partial one too; nothing once committed or
  // before create.
  void discard();

  // The temporary's open descriptor (read and write), -1 after commit.
  int fd() const { return fd_.get(); }
  // The temporary's path: the target's directory joined with its name
  // (create), or its name alone (create_at).
  const std::string& path() const { return path_; }

 private:
  int locate(const std::string& target);
  int locate_at(int dirfd, std::string_view leaf);
  int open_in_dir();
  int open_partial(std::string_view name);
  void set_path();
  // The end without a commit: a partial temporary stays, any other goes.
  void release();
  os_fd target_for_read() const;
  int exchange_with_target();

  os_fd dir_;          // the target's directory (O_PATH)
  std::string leaf_;   // the target's name in it
  std::string dir_text_;  // the target's directory as given to create, or empty
  std::string name_;   // the temporary's name in it; empty when there is none
  std::string fixed_name_;  // a partial temporary's name, or empty
  std::string path_;
  os_fd fd_;
  bool copied_ = false;    // clone_target copied the data without sharing blocks
  bool deferred_ = false;  // prepared by defer_clone, not yet made
};
