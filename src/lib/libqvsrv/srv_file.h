// The files a session holds open for its client, by the descriptor number
// handed to the client. Numbers are never reused within a session; a number
// the session did not hand out, or one already closed, finds nothing.
// Everything still open is released when the session ends (an unfinished
// write's temporary is removed, never put in place).
//
// Session thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libpal/os/beneath.h"
#include "libpal/os/tmp_file.h"

struct srv_hash;  // block hash state of a file (srv_hash.h)
struct srv_hash_free {
  void operator()(srv_hash* h) const;
};

// Most files one session may hold open at once.
inline constexpr size_t SRV_FILES_MAX = 256;

struct srv_file {
  os_fd fd;                          // the open file (for a stream: the file holding it, read-only)
  std::string path;                  // client path as opened (relative to the root)
  uint64_t mode = 0;                 // open flags as the client sent them
  std::unique_ptr<os_tmp_file> tmp;  // the temporary new content goes to, or null
  int64_t pos = 0;                   // position of plain reads and writes
  std::unique_ptr<srv_hash, srv_hash_free> hash;  // block hashing of the file, or null

  bool writable = false;
  // Sparse writing (open flag OS_FILE_SPARSE): pieces of zeros take no
  // room, past the end of the file left as holes, inside it punched
  // (os_pwrite_holes_past_end); the file reads back as after plain writes.
  bool sparse = false;
  // An extended-attribute stream: the attribute's system name (empty for
  // a plain file) and its value, read at open and, when writable, set at close.
  std::string xattr;
  std::vector<uint8_t> value;
  // Server-side time-outs the client asked for (milliseconds, 0: none).
  int read_timeout_ms = 0;
  int write_timeout_ms = 0;

  // The descriptor reads go to: the temporary once it exists, else the
  // file (a repair's old file until its first change).
  int io_fd() const { return tmp && !tmp->deferred() ? tmp->fd() : fd.get(); }
  // The descriptor changes go to: a repair's deferred temporary is made
  // first. -1 with errno set when it cannot be.
  int write_fd() {
    int64_t copied = 0;
    if (tmp && tmp->deferred() && tmp->make_clone(&copied) != 0) return -1;
    return io_fd();
  }
  bool is_stream() const { return !xattr.empty(); }
};

class srv_files {
 public:
  // Takes `f` and gives it a new number (> 0).
  int64_t add(std::unique_ptr<srv_file> f);
  // The file with number `id`, or null.
  srv_file* get(int64_t id) const;
  // Takes the file out of the table (the caller closes it), or null.
  std::unique_ptr<srv_file> take(int64_t id);
  size_t size() const { return files_.size(); }
  // Releases every file (temporaries removed).
  void clear() { files_.clear(); }

  // Work buffer of one block of file data, shared by the session's files.
  std::vector<uint8_t> buf;

 private:
  std::map<int64_t, std::unique_ptr<srv_file>> files_;
  int64_t next_ = 1;
};
