// The listings run on the enumerator's command thread: one directory into
// the two queues, or a whole tree into the file queue.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/os/lsdir.h"
#include "librdir/rdir.h"
#include "librdir/rdir_handle.h"
#include "librdir/rdir_stream.h"

namespace {

// Queues one record, waiting for room as long as the reader leaves none
// (the queues' bounds hold the listing back). Once the handle is closing
// nothing is written any more; closing also ends a wait.
void put(librdir* h, qbuf* q, const char* data, size_t len) {
  if (h->closing.load(std::memory_order_relaxed)) return;
  qbuf_write_timeout(q, data, static_cast<uint32_t>(len), -1);
}

std::string& batch_of(librdir* h, qbuf* q) { return q == h->hqbuf_file.get() ? h->file_batch : h->dir_batch; }

// Queues the batched entry lines of `q`.
void flush(librdir* h, qbuf* q) {
  std::string& batch = batch_of(h, q);
  if (batch.empty()) return;
  put(h, q, batch.data(), batch.size());
  batch.clear();
}

// Records of the recursive stream are written into the file queue's batch
// like the entry lines: the reader splits the stream into records itself,
// so a directory costs no wake-up of its own. The batch to write into:
std::string& stream_batch(librdir* h) { return h->file_batch; }

// Queues the stream's batch once it is large enough.
void stream_written(librdir* h) {
  if (h->file_batch.size() >= RDIR_BATCH_BYTES) flush(h, h->hqbuf_file.get());
}

bool is_symlink(const os_dirent& e) { return S_ISLNK(e.mode); }

// A symbolic link is reported as a link entry whatever it points to: type
// file + link, size 0, no directory bits, so that nobody enters it.
void as_link_entry(os_dirent* e) {
  e->type = (e->type & ~(OS_TYPE_MASK | OS_TYPE_F_SUBDIR)) | OS_TYPE_FILE | OS_TYPE_F_LINK;
  e->size = 0;
}

// Writes one entry's stat line (prefixed in the recursive stream).
void put_entry(librdir* h, qbuf* q, const os_dirent& e, int prefix) {
  std::string& batch = batch_of(h, q);
  rdir_stream_put_entry(e, prefix != 0, &batch);
  if (batch.size() >= RDIR_BATCH_BYTES) flush(h, q);
}

// Recursive stream: writes the held links to directories that sort before
// `name` (all of them for null), keeping the file lines in name order.
void flush_held(librdir* h, const std::string* name) {
  size_t n = 0;
  while (n < h->held.size() && (name == nullptr || h->held[n].name < *name)) {
    put_entry(h, h->hqbuf_file.get(), h->held[n], 1);
    ++n;
  }
  h->held.erase(h->held.begin(), h->held.begin() + static_cast<std::ptrdiff_t>(n));
}

// Callback of the breadth-first walk; writes the records of the recursive
// stream.
int pl_lsdir_func(const char* dir, int mode, int code, const void* data, void* ctx) {
  auto* h = static_cast<librdir*>(ctx);
  qbuf* q = h->hqbuf_file.get();
  switch (mode) {
    case OS_LSDIR_ENTER:
      h->cur_rel = rdir_rel_path(*h, dir);
      h->held.clear();
      rdir_stream_put_open(h->cur_rel, &stream_batch(h));
      stream_written(h);
      return 0;
    case OS_LSDIR_OPEN_FAIL:
      rdir_stream_put_open_fail(code, &stream_batch(h));
      stream_written(h);
      return 0;
    case OS_LSDIR_ENTRY: {
      if (h->closing.load(std::memory_order_relaxed)) return OS_LSDIR_SKIP;
      const auto& offered = *static_cast<const os_dirent*>(data);
      const os_dirent* e = &offered;
      os_dirent link;
      if (is_symlink(offered) || (offered.type & OS_TYPE_F_LINK)) {
        link = offered;
        if (is_symlink(link)) as_link_entry(&link);
        link.size = 0;
        e = &link;
      }
      if (!rdir_dirent_need_add(h->files, h->dirs, h->cur_rel, *e, &h->scratch)) return OS_LSDIR_SKIP;
      const bool is_dir = (e->type & OS_TYPE_MASK) == OS_TYPE_DIR;
      if (!is_dir && (offered.type & OS_TYPE_MASK) == OS_TYPE_DIR) {
        // A link to a directory is offered among the subdirectories; it is
        // reported among the files and never entered.
        h->held.push_back(std::move(link));
        return OS_LSDIR_SKIP;
      }
      if (!is_dir) flush_held(h, &e->name);
      put_entry(h, q, *e, 1);
      return is_dir ? 0 : OS_LSDIR_SKIP;
    }
    case OS_LSDIR_LEAVE:
      flush_held(h, nullptr);
      rdir_stream_put_dir_end(code, &stream_batch(h));
      stream_written(h);
      return 0;
    case OS_LSDIR_DONE:
      rdir_stream_put_skipped(*static_cast<const int64_t*>(data), &stream_batch(h));
      return 0;
    default:
      LOG2(LOG2_ERR, "rdir", "invalid mode=%d", mode);
      return -1;
  }
}

// One directory into the two queues, each ending with "\r%d".
void librdir_cmd_lsdir(librdir* h, const char* path) {
  LOG2(LOG2_VERB, "rdir", "dir=%s", path);
  const std::string rel = rdir_rel_path(*h, path);
  int32_t code = 0;
  os_dir_ptr dir = rdir_opendir(*h, path);
  if (!dir) {
    code = os_verr_get(errno);
    LOG2(LOG2_ERR, "rdir", "opendir [%s] veno=%d %s\n", path, code, verr2str(code));
  } else {
    errno = 0;
    while (os_dirent* e = os_readdir(dir.get())) {
      if (h->closing.load(std::memory_order_relaxed)) break;
      if (e->name == "." || e->name == "..") continue;
      if (is_symlink(*e)) as_link_entry(e);
      if (e->type & OS_TYPE_F_LINK) e->size = 0;
      if (!rdir_dirent_need_add(h->files, h->dirs, rel, *e, &h->scratch)) continue;
      const bool is_dir = (e->type & OS_TYPE_MASK) == OS_TYPE_DIR;
      put_entry(h, is_dir ? h->hqbuf_dir.get() : h->hqbuf_file.get(), *e, 0);
      errno = 0;
    }
    if (errno != 0) {
      code = os_verr_get(errno);
      LOG2(LOG2_ERR, "rdir", "os_readdir [%s] veno=%d %s\n", path, code, verr2str(code));
    }
  }
  // The end records travel with the last lines of each queue: one wake-up
  // of the reader less per queue and directory.
  for (qbuf* q : {h->hqbuf_file.get(), h->hqbuf_dir.get()}) {
    rdir_stream_put_list_end(code, &batch_of(h, q));
    flush(h, q);
  }
}

// The whole tree, breadth-first, into the file queue, then "\r".
void librdir_cmd_lsdir2(librdir* h, const char* path) {
  LOG2(LOG2_DBG, "rdir", "==>");
  os_lsdir_iterative_sort_beneath(h->base_fd, path, h->list_flags, pl_lsdir_func, h);
  h->held.clear();
  // The final empty record travels alone: the reader ends its read on it.
  flush(h, h->hqbuf_file.get());
  std::string end;
  rdir_stream_put_stream_end(&end);
  put(h, h->hqbuf_file.get(), end.data(), end.size());
  LOG2(LOG2_DBG, "rdir", "<==");
}

}  // namespace

os_dir_ptr rdir_opendir(const librdir& h, const char* path) {
  if (h.base_fd >= 0) return os_opendir_beneath(h.base_fd, path, h.list_flags);
  return os_opendir(path, nullptr, h.list_flags);
}

std::string rdir_rel_path(const librdir& h, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view root = h.root;
  if (path == root) return {};
  if (root == "/") return std::string(path);
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') {
    return std::string(path.substr(root.size()));
  }
  return std::string(path);
}

void rdir_cmder_msg(int32_t id, const void* payload, uint32_t size, cmder_ctx* ctx, void*) {
  auto* h = static_cast<librdir*>(ctx->user);
  if (payload == nullptr || size == 0) return;
  const auto* path = static_cast<const char*>(payload);
  if (id == RDIR_MSG_LSDIR) {
    librdir_cmd_lsdir(h, path);
  } else if (id == RDIR_MSG_LSDIR2) {
    librdir_cmd_lsdir2(h, path);
  } else {
    LOG2(LOG2_ERR, "rdir", "invalid msg id=%d", id);
  }
}
