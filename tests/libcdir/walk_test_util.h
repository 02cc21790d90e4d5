// A run context for walk tests, built by hand around the real pieces: the
// local directory readers of both sides, the recursive collectors, the
// command queue thread. Every command the walk
// posts is recorded (type, text, directory); in the list mode it is then
// handed to the real command handler, whose list output goes to a
// temporary file. Commands of the other modes are only recorded: nothing
// is written to the destination.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../e2e/e2e_tree.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/endpoint_rdir.h"
#include "libpal/comm/cmder.h"

namespace walktest {

struct Cmd {
  int32_t type;
  std::string text;
  std::string idir;
  std::string odir;
  uint8_t dest_exists;
  bool operator==(const Cmd&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Cmd& c) {
  return os << "{" << c.type << " text=" << c.text << " idir=" << c.idir << " odir=" << c.odir
            << " dest=" << int(c.dest_exists) << "}";
}

class WalkRun {
 public:
  // `mode` LIBCDIR_MODE_*; `flag` the enumeration bits of both sides;
  // `dst_root` empty: no destination. `compare` makes the walk list the
  // destination (sync). `capacity` > 0 bounds the command queue and holds
  // the first command in the handler until `release` is called.
  WalkRun(uint32_t mode, const std::string& src_root, uint32_t flag,
          const std::string& dst_root = "", bool compare = false, uint32_t capacity = 0)
      : hold_first_(capacity > 0) {
    libcdir_param_init(&param_);
    param_.i_url = src_root;
    param_.i_enum.flag = flag;
    param_.o_enum.flag = flag;
    if (!dst_root.empty()) param_.o_url = dst_root;
    ctx_.param = &param_;
    ctx_.mode = mode;
    ctx_.i_enum_flag = flag;
    ctx_.bs = 1 << 20;
    ctx_.max_read_timeout = 10000;
    ctx_.need_compare = compare ? 1 : 0;
    ctx_.list_out.reset(tmpfile());
    open_side(&ctx_.src, src_root, true);
    if (!dst_root.empty()) {
      ctx_.dst.root = dst_root;
      if (compare) open_side(&ctx_.dst, dst_root, false);
    }
    cmder_param cp;
    cp.user = this;
    cp.capacity = capacity;
    cp.name = "cdir_cmder";
    cp.msg_proc = &WalkRun::record;
    cp.release_proc = cdir_cmd_release;
    ctx_.hcmder.reset(cmder_init(cp));
  }

  // The context releases its command thread, collectors, readers and the
  // list output.
  ~WalkRun() = default;
  WalkRun(const WalkRun&) = delete;
  WalkRun& operator=(const WalkRun&) = delete;

  // Runs the walk on this thread and waits until every command was handled.
  int walk() {
    const int ret = cdir_work_thread(&ctx_);
    cmder_wait_idle(ctx_.hcmder.get(), -1);
    return ret;
  }

  libcdir_ctx& ctx() { return ctx_; }

  // With a held first command: waits until the handler holds it.
  void wait_holding() {
    std::unique_lock<std::mutex> lock(mu_);
    gate_.wait(lock, [this] { return holding_; });
  }
  // Lets the held command go on.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hold_first_ = false;
    }
    gate_.notify_all();
  }

  std::vector<Cmd> cmds() {
    std::lock_guard<std::mutex> lock(mu_);
    return cmds_;
  }

  // The file names (composite, escaped) that the files command of the
  // source directory `idir` carried, in order.
  std::vector<std::string> files_of(const std::string& idir) {
    std::lock_guard<std::mutex> lock(mu_);
    return files_[idir];
  }

  // What the list handlers wrote.
  std::string output() {
    fflush(ctx_.list_out.get());
    std::string text;
    rewind(ctx_.list_out.get());
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, ctx_.list_out.get())) > 0) text.append(buf, n);
    return text;
  }

 private:
  void open_side(cdir_side* side, const std::string& root, bool is_source) {
    side->is_local = 1;
    side->is_posix = 1;
    side->is_dir = 1;
    side->root = root;
    side->rbuf.resize(static_cast<size_t>(ctx_.bs));
    rdir_opt opt = is_source ? param_.i_enum : param_.o_enum;
    opt.errp = &param_.errp;
    side->rdir.reset(vrdir_open(&ctx_, side, opt, false));
    ASSERT_NE(side->rdir.get(), nullptr) << root;
    if (opt.flag & RDIR_F_RECURSIVE) {
      side->rdir2.reset(cdir_rdir2_start(&ctx_, is_source));
      ASSERT_NE(side->rdir2.get(), nullptr);
    }
  }

  static void record(int32_t type, const void* text, uint32_t size, cmder_ctx* cctx,
                     void* extra) {
    auto* self = static_cast<WalkRun*>(cctx->user);
    const auto* rec = static_cast<const rdir_stat*>(extra);
    {
      std::unique_lock<std::mutex> lock(self->mu_);
      self->cmds_.push_back({type, text ? static_cast<const char*>(text) : "", rec->idir,
                             rec->odir, rec->dest_exists});
      if (type == CMD_FILES && rec->hstat_file) {
        for (const mstat_item& it : rec->hstat_file->items) self->files_[rec->idir].push_back(it.name.str());
      }
      if (self->hold_first_) {
        self->holding_ = true;
        self->gate_.notify_all();
        self->gate_.wait(lock, [self] { return !self->hold_first_; });
      }
    }
    if (self->ctx_.mode != LIBCDIR_MODE_LS) return;
    cmder_ctx real;
    real.user = &self->ctx_;
    cdir_cmd_handler(type, text, size, &real, extra);
  }

  libcdir_param param_;
  libcdir_ctx ctx_;
  std::mutex mu_;
  std::condition_variable gate_;
  bool hold_first_ = false;
  bool holding_ = false;
  std::vector<Cmd> cmds_;
  std::map<std::string, std::vector<std::string>> files_;
};

}  // namespace walktest
