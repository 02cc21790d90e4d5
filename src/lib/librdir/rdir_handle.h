// The enumerator handle shared by the parts of librdir (open/close, the
// listing procedures of the command thread, the reads). Internal to librdir.
//
// Who touches what: the listing fields (scratch, cur_rel, held, batches) only
// on the command thread; file_end/dir_end only on the reader's thread; the
// queues are the meeting point; `closing` is written by librdir_close and
// read by the listing.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/cmder.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/listdir.h"
#include "librdir/rdir_filter.h"

// Size at which a batch of entry lines is queued as one record.
constexpr size_t RDIR_BATCH_BYTES = 16384;

// Command-thread message types.
enum : int32_t {
  RDIR_MSG_LSDIR = 1,   // single-directory listing; payload: absolute path
  RDIR_MSG_LSDIR2 = 2,  // recursive enumeration; payload: absolute path
};

struct rdir_qbuf_free {
  void operator()(qbuf* q) const { qbuf_exit(q); }
};
using rdir_qbuf_ptr = std::unique_ptr<qbuf, rdir_qbuf_free>;

struct rdir_cmder_free {
  void operator()(cmder* c) const { cmder_exit(c); }
};
using rdir_cmder_ptr = std::unique_ptr<cmder, rdir_cmder_free>;

struct librdir {
  std::string root;          // enumeration root without trailing "/" ("/" stays)
  uint32_t list_flags = 0;   // listing flags handed to the listing layer
  uint32_t flag = 0;         // raw option bits (RDIR_F_*)
  uint32_t read_timeout = 0; // ms
  rdir_filter_set files;     // from include / exclude
  rdir_filter_set dirs;      // from dir_include / dir_exclude
  void* thread_ctx = nullptr;
  int base_fd = -1;          // directories are opened beneath it when >= 0 (not owned)
  std::atomic<bool> closing{false};

  // Command thread only.
  std::string scratch;          // candidate path of the filter test
  std::string cur_rel;          // directory being walked, relative to root
  std::vector<os_dirent> held;  // links to directories waiting for their place among the files
  // Entry lines not yet queued, one batch per queue: lines travel in
  // records of up to RDIR_BATCH_BYTES, so that the reader is not woken for
  // every entry.
  std::string file_batch;
  std::string dir_batch;

  // Reader only.
  int file_end = 0;
  int dir_end = 0;

  // Declared last so that the thread is stopped before the queues go.
  rdir_qbuf_ptr hqbuf_dir;
  rdir_qbuf_ptr hqbuf_file;
  rdir_cmder_ptr cmder;
};

// The path of `path` relative to the handle's root: "" for the root itself,
// "/sub/dir" below it; a path outside the root is returned as it is.
std::string rdir_rel_path(const librdir& h, std::string_view path);

// Opens the directory `path` for listing (beneath the handle's base
// directory when it has one).
os_dir_ptr rdir_opendir(const librdir& h, const char* path);

// Message procedure of the command thread.
void rdir_cmder_msg(int32_t id, const void* payload, uint32_t size, cmder_ctx* ctx, void* extra);
