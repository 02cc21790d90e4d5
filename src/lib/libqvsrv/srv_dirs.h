// What a session holds for directory work: the remote enumeration (one
// directory enumerator of librdir), the batch executor (one libmfile) and
// the classic directory handles, each confined beneath the served root.
// Everything is released when the session ends.
//
// Session thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "libpal/basic/raw_buf.h"
#include "libpal/os/listdir.h"
#include "librdir/mfile.h"
#include "librdir/rdir.h"

struct blob_attr;
struct srv_session;

// Most classic directory handles one session may hold open.
inline constexpr size_t SRV_DIRS_MAX = 256;

struct srv_rdir_close {
  void operator()(librdir* h) const { librdir_close(h); }
};
struct srv_mfile_close {
  void operator()(libmfile* h) const { libmfile_close(h); }
};

// One classic directory handle: the stream and what is left of the last
// block.
struct srv_dir {
  os_dir_ptr dir;
  std::string pending;  // an entry line that did not fit in the last block
  bool at_end = false;  // the stream is read to its end
};

struct srv_dirs {
  std::unique_ptr<librdir, srv_rdir_close> rdir;
  std::unique_ptr<libmfile, srv_mfile_close> mfile;
  raw_buf mfile_out;  // batch results read buffer, kept for the next read
  raw_buf rdir_out;   // enumeration read buffer, kept for the next read
  std::map<int64_t, std::unique_ptr<srv_dir>> open;
  int64_t next = 1;
};

// Longest reply of an enumeration or batch read, whatever the client's
// buffer.
inline constexpr int32_t SRV_DIR_REPLY_MAX = 8 << 20;
// Longest wait of one enumeration or batch read (ms), whatever the client
// asked for.
inline constexpr uint32_t SRV_DIR_WAIT_MAX = 60000;

// Text codes on the transport with a reply: the remote enumeration
// (10120..10123, srv_rdir.cpp) and batches (10130..10141, srv_batch.cpp).
// False when `code` is not one of them (nothing answered); otherwise the
// answer is in s->reply. `data` is the request's text, `olen` the largest
// reply the client takes.
bool srv_rdir_text(srv_session* s, int code, const blob_attr* data, int32_t olen);
bool srv_batch_text(srv_session* s, int code, const blob_attr* data, int32_t olen);
// Answers "data" with the `n` bytes of `buf` (no terminating zero).
void srv_reply_data(srv_session* s, const char* buf, size_t n);
// The text of a request's "data" up to its first zero.
std::string_view srv_text_view(const blob_attr* data);
std::string srv_text_of(const blob_attr* data);
