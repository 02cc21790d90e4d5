// A regular file that does not exist yet, made without a name: its data
// and metadata go into an unnamed inode of the target's directory
// (O_TMPFILE), and the name is linked to it only when it is complete. The
// link never replaces anything: when the name was taken meanwhile, publish
// fails with EEXIST and the caller takes the replacing route instead. A
// write that fails or is killed leaves nothing under any name, so no
// clean-up is needed and no later comparison can take it for current.
//
// Cheaper than a named temporary for a file that is new: no name to
// choose, no rename, no attributes of an old file to hand on.
//
// An os_new_file is used by one thread at a time. Failures give -1 with
// errno set; a file system without unnamed files gives EOPNOTSUPP (or
// EISDIR on old kernels) from create, see os_new_file_unsupported.
#pragma once
#include <string>

#include "libpal/os/beneath.h"

// True when `err`, from os_new_file::create, means that the file system or
// the kernel cannot make unnamed files (a named temporary can be used).
bool os_new_file_unsupported(int err);

class os_new_file {
 public:
  os_new_file() = default;
  os_new_file(const os_new_file&) = delete;
  os_new_file& operator=(const os_new_file&) = delete;
  // An unpublished file disappears with its descriptor.
  ~os_new_file() = default;

  // Makes the unnamed file (mode 0600) in the directory of the plain path
  // `target`, which is remembered for publish.
  int create(const std::string& target);
  // Gives the file the name `target`, unless that name exists (EEXIST),
  // and closes it. 0, or -1 with the file still unnamed.
  int publish();

  // The file's open descriptor (read and write), -1 once published.
  int fd() const { return fd_.get(); }

 private:
  std::string target_;
  os_fd fd_;
};
