// Opening, posting and closing the directory enumerator.
#include "librdir/rdir.h"

#include <cerrno>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "librdir/rdir_handle.h"

namespace {

// Records each queue holds before the listing has to wait for the reader:
// bounds the memory of a listing that runs ahead, whatever the tree's size.
constexpr uint32_t kQueueCapacity = 4096;
// How long a post waits for room in the command queue (ms).
constexpr int64_t kPostWaitMs = 1000;

// Listing options of the listing layer for the option bits of a request.
uint32_t list_flags_of(uint32_t flag) {
  uint32_t out = 0;
  if (flag & RDIR_F_BASE) out |= 0x1;
  if (flag & RDIR_F_XATTR) out |= OS_LS_XATTR;
  if (flag & RDIR_F_ACL) out |= OS_LS_ACL;
  if (flag & RDIR_F_PRIV_XATTR) out |= OS_LS_PRIV_XATTR;
  if (flag & RDIR_F_HARDLINKS) out |= 0x10;
  if (out == 0) out = 0x1;
  // Listed paths are the root joined with names of real directories (links
  // are never entered): nothing in them needs resolving.
  return out | OS_LS_AS_GIVEN;
}

std::string trim_root(const char* dir) {
  std::string root(dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

int post(librdir* h, int32_t id, const char* dir) {
  PL_CHK_ASSERT(h!=NULL && dir!=NULL, -1);
  int r = cmder_post_text(h->cmder.get(), id, dir, nullptr, kPostWaitMs);
  if (r < 0) LOG2(LOG2_ERR, "rdir", "cmder_post_msg3 failed\n");
  return r;
}

}  // namespace

librdir* librdir_open(const char* dir, const rdir_opt& opt) {
  PL_CHK_ASSERT(dir!=NULL, nullptr);
  LOG2(LOG2_DBG, "rdir", "dir=[%s] flag=%d include=[%s] exclude=[%s] dir_include=[%s] dir_exclude=[%s] misc_exclude=[%s]",
       dir, static_cast<int>(opt.flag), opt.include.c_str(), opt.exclude.c_str(), opt.dir_include.c_str(),
       opt.dir_exclude.c_str(), opt.misc_exclude.c_str());

  const uint32_t list_flags = list_flags_of(opt.flag);
  os_dir_ptr probe = opt.base_fd >= 0 ? os_opendir_beneath(opt.base_fd, dir, list_flags)
                                      : os_opendir(dir, nullptr, list_flags);
  if (!probe) {
    int eno = errno;
    int32_t code = os_verr_get(eno);
    LOG2(LOG2_ERR, "rdir", "opendir [%s] veno=%d %s\n", dir, code, verr2str(code));
    ERRP_SET(opt.errp, code, "opendir [%s] failed: %s", dir, verr2str(code));
    return nullptr;
  }
  probe.reset();

  auto h = std::make_unique<librdir>();
  h->root = trim_root(dir);
  h->list_flags = list_flags;
  h->flag = opt.flag;
  h->read_timeout = opt.timeout == 0 ? RDIR_READ_TIMEOUT_DEFAULT : opt.timeout;
  h->files = rdir_filter_build(opt.include, opt.exclude);
  h->dirs = rdir_filter_build(opt.dir_include, opt.dir_exclude);
  h->thread_ctx = opt.thread_ctx;
  h->base_fd = opt.base_fd;
  h->hqbuf_dir.reset(qbuf_init(kQueueCapacity, RDIR_QUEUED_MAX));
  h->hqbuf_file.reset(qbuf_init(kQueueCapacity, RDIR_QUEUED_MAX));
  if (!h->hqbuf_dir || !h->hqbuf_file) {
    LOG2(LOG2_ERR, "rdir", "qbuf_init failed\n");
    ERRP_SET(opt.errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return nullptr;
  }

  cmder_param cp;
  cp.user = h.get();
  cp.capacity = RDIR_POSTED_MAX;
  cp.name = "rdir_cmder";
  cp.msg_proc = rdir_cmder_msg;
  h->cmder.reset(cmder_init(cp));
  if (!h->cmder) {
    LOG2(LOG2_ERR, "rdir", "cmder_init failed\n");
    ERRP_SET(opt.errp, VERR_GENERAL_FAILURE, "cmder_init failed");
    return nullptr;
  }
  const bool recursive = (h->flag & RDIR_F_RECURSIVE) != 0;
  if (!recursive && !opt.list_root) return h.release();
  int r = recursive ? librdir_enum_dir2(h.get(), dir) : librdir_enum_dir(h.get(), dir);
  if (r < 0) {
    ERRP_SET(opt.errp, VERR_GENERAL_FAILURE, "cmder_post_msg3 failed");
    return nullptr;
  }
  return h.release();
}

int librdir_enum_dir(librdir* h, const char* dir) { return post(h, RDIR_MSG_LSDIR, dir); }

int librdir_enum_dir2(librdir* h, const char* dir) { return post(h, RDIR_MSG_LSDIR2, dir); }

void librdir_close(librdir* h) {
  if (h == nullptr) return;
  std::unique_ptr<librdir> owned(h);
  // A listing still running writes nothing more; records already queued are
  // dropped here so that a write waiting for room returns at once.
  h->closing.store(true);
  qbuf_shut(h->hqbuf_file.get());
  qbuf_shut(h->hqbuf_dir.get());
  const qbuf_proc drop = [](const char*, uint32_t) { return 0; };
  for (;;) {
    qbuf_read(h->hqbuf_file.get(), nullptr, 0, QBUF_READ_EACH, 0, drop);
    qbuf_read(h->hqbuf_dir.get(), nullptr, 0, QBUF_READ_EACH, 0, drop);
    if (cmder_wait_idle(h->cmder.get(), 1000) == 0) break;
  }
  h->cmder.reset();
}
