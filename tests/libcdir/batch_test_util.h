// A copy or sync run between two local trees whose direction is forced to a
// remote one: the sides named remote by the direction get real local batch
// handles (`vmfile` over librdir's batch executor), both sides get real
// local file-data handles and directory readers, and the command queue runs
// the engine's real handler. So the batch paths of the engine run end to
// end, only the network is missing. Also small helpers for the trees and
// the hand-built list items of these tests.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_mfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libpal/comm/cmder.h"

namespace batchtest {

namespace fs = std::filesystem;

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void set_mtime(const fs::path& p, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

inline struct stat lstat_of(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(lstat(p.c_str(), &sb), 0) << p;
  return sb;
}

inline void put(const fs::path& p, const std::string& data, unsigned mode, int64_t mtime) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, fs::perms(mode));
  set_mtime(p, mtime);
}

// A list item as the enumerator describes a file, under another name when
// given (a file that vanished after it was listed).
inline mstat_item file_item(const std::string& name, uint64_t size) {
  mstat_item it;
  it.name = name + "\\0\\0";
  it.type = OS_TYPE_FILE;
  it.mode = S_IFREG | 0644;
  it.size = size;
  it.mtime = 1600000000;
  it.atime = 1600000000;
  return it;
}

inline mstat_item dir_item(const std::string& name) {
  mstat_item it;
  it.name = name + "\\0\\0";
  it.type = OS_TYPE_DIR;
  it.mode = S_IFDIR | 0750;
  it.mtime = 1600000000;
  return it;
}

inline rdir_stat make_rec(const fs::path& idir, const fs::path& odir) {
  rdir_stat rec;
  rec.idir = idir.string();
  rec.odir = odir.string();
  rec.dest_exists = 1;
  rec.hstat_file.reset(mstat_new());
  rec.hstat_dir.reset(mstat_new());
  return rec;
}

// Readable names of the direction parameters.
inline std::string dir_name(const ::testing::TestParamInfo<uint32_t>& info) {
  return info.param == CDIR_DIR_R2L ? "RemoteSource" : info.param == CDIR_DIR_L2R ? "RemoteDest" : "BothRemote";
}



struct RunOpts {
  uint32_t direction = CDIR_DIR_L2R;
  uint32_t mode = LIBCDIR_MODE_COPY;
  uint32_t sub_mode = LIBCDIR_SUB_COPY_OVERWRITE;
  uint32_t trace = 0;
  uint32_t flag = 0;              // enumeration bits of both sides
  int32_t bs = 65536;
  int64_t max_read_timeout = 10000;  // ms
  uint32_t batch_timeout = 5000;     // ms one batch result read waits
  // Non-zero: the batch buffer size of the source's batch handle, as a peer
  // with a buffer of its own would have it (0: the engine's choice).
  uint32_t src_batch_buffer = 0;
};

class BatchRun {
 public:
  BatchRun(const std::string& src, const std::string& dst, const RunOpts& o) {
    libcdir_param_init(&param_);
    param_.i_url = src;
    param_.o_url = dst;
    param_.i_enum.flag = o.flag;
    param_.o_enum.flag = o.flag;
    ctx_.param = &param_;
    ctx_.err = &param_.errp;
    ctx_.mode = o.mode;
    ctx_.sub_mode = o.sub_mode;
    ctx_.trace = o.trace;
    ctx_.i_enum_flag = o.flag;
    ctx_.direction = o.direction;
    ctx_.bs = o.bs;
    ctx_.max_mfile_size = o.bs / 2;
    ctx_.max_read_timeout = o.max_read_timeout;
    ctx_.need_compare = (o.mode == LIBCDIR_MODE_COPY && o.sub_mode == LIBCDIR_SUB_COPY_OVERWRITE) ? 0 : 1;
    ctx_.cbuf.resize(static_cast<size_t>(o.bs));
    ctx_.obuf.resize(static_cast<size_t>(o.bs));
    open_side(&ctx_.src, src, true, (o.direction & CDIR_DIR_R2L) != 0, o);
    open_side(&ctx_.dst, dst, false, (o.direction & CDIR_DIR_L2R) != 0, o);
    cmder_param cp;
    cp.user = &ctx_;
    cp.name = "cdir_cmder";
    cp.msg_proc = cdir_cmd_handler;
    cp.release_proc = cdir_cmd_release;
    ctx_.hcmder.reset(cmder_init(cp));
  }

  // The context releases its command thread and handles.
  ~BatchRun() = default;
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Walks the source tree, waits until every command was handled and
  // collects the last upload's results, as the end of a run does.
  int walk() {
    const int ret = cdir_work_thread(&ctx_);
    cmder_wait_idle(ctx_.hcmder.get(), -1);
    cdir_batch_drain(&ctx_);
    return ret;
  }

  libcdir_ctx& ctx() { return ctx_; }

 private:
  // The walk reads the source's tree and, in a comparing run, the
  // destination's; `remote`: the side gets a batch handle.
  void open_side(cdir_side* side, const std::string& root, bool is_source, bool remote, const RunOpts& o) {
    side->is_local = 1;
    side->is_posix = 1;
    side->is_dir = 1;
    side->root = root;
    side->url = root;
    side->rbuf.resize(static_cast<size_t>(o.bs));
    if ((o.flag & RDIR_F_HARDLINKS) != 0 && (is_source || ctx_.need_compare != 0)) {
      side->hlinks = std::make_unique<stat_hlink_table>();
      side->parse.detect_hardlinks = 1;
      side->parse.hlinks = side->hlinks.get();
    }
    if (is_source || ctx_.need_compare != 0) {
      rdir_opt opt = is_source ? param_.i_enum : param_.o_enum;
      opt.errp = &param_.errp;
      side->rdir.reset(vrdir_open(&ctx_, side, opt, false));
      ASSERT_NE(side->rdir.get(), nullptr) << root;
    }
    if (remote) {
      mfile_opt mo = param_.mfile_opt;
      mo.max_mfile_size = static_cast<uint32_t>(ctx_.max_mfile_size);
      mo.timeout = o.batch_timeout;
      mo.errp = &param_.errp;
      if (is_source && o.src_batch_buffer != 0) {
        mo.max_mfile_size = o.src_batch_buffer;
        side->mfile.reset(vmfile_open(&ctx_, side, mo));
      } else {
        side->mfile.reset(cdir_mfile_open(&ctx_, side, mo));
      }
      ASSERT_NE(side->mfile.get(), nullptr) << root;
    }
    side->bfile.reset(vbfile_init(&ctx_, root.c_str(), &param_.errp));
    ASSERT_NE(side->bfile.get(), nullptr) << root;
  }

  libcdir_param param_;
  libcdir_ctx ctx_;
};

}  // namespace batchtest
