// The batch handle: its command thread, the message it posts and the
// reading of results (see mfile.h).
#include "librdir/mfile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/cmder.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/entry.h"
#include "libpal/os/path.h"
#include "librdir/mfile_cmds.h"
#include "librdir/mfile_fmt.h"

namespace {

constexpr const char* kTag = "rdir";
constexpr int64_t kReadSliceMs = 500;
// The gathering read naps this long when nothing has come yet.
constexpr int64_t kGatherNapMs = 1;
// The largest record of every command but the read: a code line.
constexpr uint32_t kCodeRecordMax = 64;

const char* const kCmdNames[] = {
    "mfile_read_file_list", "mfile_create_dir_list.", "mfile_write_file_list",
    "mfile_del_file_list",  "mfile_del_dir_files",    "mfile_del_dir_list",
    "mfile_del_dir_dirs",   "mfile_init_sync_list",   "mfile_create_hardlink_list",
};

}  // namespace

struct libmfile {
  mfile_batch batch;         // buffer, parameters and queue; command thread only
  uint32_t timeout = 0;      // ms libmfile_get_list_ret waits
  uint32_t file_mode = 0;    // carried for servers; unused here
  std::string dir;           // directory of the last posted command (owner thread)
  int64_t post_wait_ms = 0;  // mfile_opt::post_wait_ms
  // The commands posted whose end record has not been read, oldest first
  // (owner thread): the first is the one whose results are read.
  std::deque<int> posted;
  std::atomic<int> state{MFILE_STATE_IDLE};
  cmder* cmd = nullptr;

  ~libmfile() {
    qbuf_shut(batch.q);  // a command waiting for room goes on without its results
    cmder_exit(cmd);
    qbuf_exit(batch.q);
  }
};

namespace {

// One posted command's arguments, handed to the command thread as the
// message's extra pointer: a list of megabytes moves there uncopied.
struct batch_msg {
  std::string dir;
  std::string list;
};

void cmder_msg_func(int32_t id, const void*, uint32_t, cmder_ctx* ctx, void* extra) {
  auto* h = static_cast<libmfile*>(ctx->user);
  if (id < MFILE_READ_FILE_LIST || id > MFILE_CREATE_HARDLINK_LIST || extra == nullptr) {
    LOG2(LOG2_ERR, kTag, "invalid cmd=%d", id);
    return;
  }
  auto* m = static_cast<batch_msg*>(extra);
  mfile_batch& b = h->batch;
  h->state = MFILE_STATE_RUNNING;
  libmfile_exec(b, id, m->dir, m->list);
  libmfile_put(b, "\n", 1);
  h->state = MFILE_STATE_DONE;
}

void release_msg(void*, void* extra) { delete static_cast<batch_msg*>(extra); }

}  // namespace

const char* libmfile_cmd_name(int cmd) {
  if (cmd < MFILE_READ_FILE_LIST || cmd > MFILE_CREATE_HARDLINK_LIST) return "unknown";
  return kCmdNames[cmd - 1];
}

libmfile* libmfile_open(const mfile_opt& opt) {
  std::unique_ptr<libmfile> h(new (std::nothrow) libmfile);
  if (!h) {
    ERRP_SET(opt.errp, VERR_NO_MEMORY, "alloc failed");
    return nullptr;
  }
  mfile_batch& b = h->batch;
  try {
    b.buf.resize(opt.max_mfile_size);
  } catch (const std::bad_alloc&) {
    LOG2(LOG2_DBG, kTag, "max_mfile_size=%u alloc failed\n", opt.max_mfile_size);
    ERRP_SET(opt.errp, VERR_NO_MEMORY, "max_mfile_size=%u alloc failed", opt.max_mfile_size);
    return nullptr;
  }
  b.max_mfile_size = opt.max_mfile_size;
  b.keep_owner = opt.keep_owner;
  b.strip_setid = opt.strip_setid;
  b.dirs_writable = opt.dirs_writable;
  b.uid = opt.keep_owner != 0 ? OS_ID_NONE : opt.uid;
  b.gid = opt.keep_owner != 0 ? OS_ID_NONE : opt.gid;
  b.dir_mode = opt.dir_mode;
  b.del_flag = opt.del_flag;
  b.inplace = opt.inplace;
  b.root_fd = opt.root_fd;
  h->timeout = opt.timeout;
  h->file_mode = opt.file_mode;
  h->post_wait_ms = opt.post_wait_ms;
  b.q = qbuf_init(0, MFILE_QUEUED_MAX);
  if (b.q == nullptr) {
    LOG2(LOG2_ERR, kTag, "qbuf_init failed\n");
    ERRP_SET(opt.errp, VERR_NO_MEMORY, "qbuf_init failed");
    return nullptr;
  }
  cmder_param p;
  p.user = h.get();
  p.capacity = MFILE_POSTED_MAX;
  p.name = "mfile_cmder";
  p.msg_proc = cmder_msg_func;
  p.release_proc = release_msg;
  h->cmd = cmder_init(p);
  if (h->cmd == nullptr) {
    LOG2(LOG2_ERR, kTag, "cmder_init failed\n");
    ERRP_SET(opt.errp, VERR_NO_MEMORY, "cmder_init failed");
    return nullptr;
  }
  return h.release();
}

int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, const char* list) {
  return libmfile_call_cmd(h, cmd, dir, list != nullptr ? std::string_view(list) : std::string_view());
}

int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, std::string_view list) {
  return libmfile_call_cmd(h, cmd, dir, std::string(list.substr(0, list.find('\0'))));
}

int libmfile_call_cmd(libmfile* h, int cmd, const char* dir, std::string&& list) {
  PL_ASSERT(h != nullptr);
  h->dir = dir != nullptr ? dir : "";
  auto msg = std::make_unique<batch_msg>();
  msg->dir = h->dir;
  msg->list = std::move(list);
  if (cmder_post_msg(h->cmd, cmd, nullptr, 0, msg.get(), h->post_wait_ms) != 0) {
    LOG2(LOG2_ERR, kTag, "cmder_post_msg3 failed\n");
    return -1;
  }
  msg.release();  // the command thread's now
  // Only a valid command ends its results with an end record.
  if (cmd >= MFILE_READ_FILE_LIST && cmd <= MFILE_CREATE_HARDLINK_LIST) h->posted.push_back(cmd);
  return 0;
}

namespace {

int is_end_record(const char* data, uint32_t n) { return n == 1 && data[0] == '\n' ? 1 : 0; }

// The first read of libmfile_get_list_ret; *end tells whether the end
// record came (and was replaced).
int first_results(libmfile* h, char* buf, uint32_t len, const char* op_name, bool* end) {
  PL_ASSERT(h != nullptr);
  const int64_t start = os_clock_ms();
  int64_t wait = 0;
  for (;;) {
    int got_end = 0;
    int n = qbuf_read(h->batch.q, buf, len, QBUF_READ_DATA, wait, is_end_record, &got_end);
    *end = got_end != 0;
    if (got_end != 0 && !h->posted.empty()) h->posted.pop_front();
    if (n > 0) {
      if (!got_end) return n;
      buf[n - 1] = '\0';  // the end record
      if (n > 1) return n - 1;
    }
    if (os_clock_ms() - start >= h->timeout) {
      LOG2(LOG2_DBG, kTag, "[%s] [%s] readlist timeout=%d\n", h->dir.c_str(), op_name ? op_name : "",
           static_cast<int>(h->timeout));
      return 0;
    }
    wait = kReadSliceMs;
  }
}

}  // namespace

int libmfile_get_list_ret(libmfile* h, char* buf, uint32_t len, const char* op_name) {
  bool end = false;
  return first_results(h, buf, len, op_name, &end);
}

int libmfile_get_list_gather(libmfile* h, char* buf, uint32_t len, const char* op_name, int64_t gather_ms) {
  bool end = false;
  int used = first_results(h, buf, len, op_name, &end);
  // A record never exceeds a read record: the file's bytes and their header;
  // the other commands' records are code lines.
  const bool reading = h->posted.empty() || h->posted.front() == MFILE_READ_FILE_LIST;
  const uint32_t largest =
      reading ? h->batch.max_mfile_size + static_cast<uint32_t>(MFILE_DATA_HDR_LEN) : kCodeRecordMax;
  const int64_t until = os_clock_ms() + gather_ms;
  // What has come is taken at once; otherwise the reader naps a slice
  // rather than waiting on the queue, so that the command thread, which
  // puts one result per file, does not wake it once per file.
  while (used > 0 && !end && len - static_cast<uint32_t>(used) > largest) {
    const int64_t left = until - os_clock_ms();
    if (left <= 0) break;
    int got_end = 0;
    const int n = qbuf_read(h->batch.q, buf + used, len - static_cast<uint32_t>(used), QBUF_READ_DATA, 0,
                            is_end_record, &got_end);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, kGatherNapMs)));
      continue;
    }
    used += n;
    if (got_end != 0) {
      end = true;
      if (!h->posted.empty()) h->posted.pop_front();
      buf[--used] = '\0';  // the end record
    }
  }
  return used;
}

int libmfile_state(const libmfile* h) { return h->state.load(); }

void libmfile_close(libmfile* h) {
  if (h == nullptr) return;
  qbuf_shut(h->batch.q);  // nobody reads what the commands still produce
  while (cmder_wait_idle(h->cmd, 1000) != 0) {
  }
  delete h;
}
