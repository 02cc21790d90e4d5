// Partial temporaries of big files (libpal/os/tmp_file.h): a big file's new
// content is written into a temporary named after the destination and the
// source's identity (size, modification time), which a failed, stopped or
// killed copy leaves behind. The next copy of the same source to the same
// name resumes from it: the partial becomes the basis of a block repair, so
// only what it lacks is moved. A partial of a source that has changed since
// is removed when its file is copied again; the listings' sweep
// (cdir_stale.cpp) removes those not written for a day and keeps the others
// here, known by path, until their file's copy looks for them; once a
// directory's files are done, those no copy looked for (files current,
// gone from the source or left out) are removed, before the directory
// gets its times.
//
// Threads: the registry is filled by the threads that parse destination
// listings and read by the threads that copy; its own mutex guards it.
#pragma once
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

struct libcdir_ctx;
struct vbfile;
struct cdir_src_state;

// The temporaries of files longer than this many copy blocks are partial.
constexpr int64_t kPartialMinBlocks = 4;

// True when a file of `size` bytes is written through a partial temporary.
bool cdir_partial_wanted(const libcdir_ctx* ctx, int64_t size);

// The name of the partial temporary of the plain destination path `dst`
// for a source in state `src` (os_tmp_partial_name), and its path beside
// `dst`.
std::string cdir_partial_name(std::string_view dst, const cdir_src_state& src);
std::string cdir_partial_path(std::string_view dst, std::string_view name);

// The partials that listings kept, by path on their side.
class cdir_partials {
 public:
  void keep(std::string path);
  // Takes out the kept partials of the plain destination path `dst`
  // (same directory, same name prefix) and returns them but for `current`,
  // which the caller uses.
  std::set<std::string> take_others(std::string_view dst, std::string_view current);
  // Takes out the kept partials directly in the directory whose paths
  // begin with `dir_prefix` (the directory's path and its separator).
  std::set<std::string> take_dir(std::string_view dir_prefix);
  // True when a partial of `dst` is kept.
  bool has_any(std::string_view dst) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> kept_;  // guarded by mu_
};

// Removes the kept partials of `dst` but for `current`: left by copies of
// a source that has changed since. `out` is the destination's file-data
// handle, null for a local destination. Removals are logged.
void cdir_partial_drop_others(libcdir_ctx* ctx, vbfile* out, std::string_view dst, std::string_view current);

// A directory's files are done (`odir`: its destination path): removes
// its kept partials that no copy looked for, through the destination's
// handle. The command thread, before the directory's times are set.
void cdir_partial_drop_unused(libcdir_ctx* ctx, const std::string& odir);
