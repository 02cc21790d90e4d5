// Sorted breadth-first walk.
#include "libpal/os/lsdir.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/path.h"

namespace {

// The walk's lines carry the public function's name.
#define LSDIR_LOG(level, ...) \
  log2_print(nullptr, (level), "pal", __FILE__, __LINE__, "os_lsdir_iterative_sort", __VA_ARGS__)

bool by_name(const os_dirent& a, const os_dirent& b) { return a.name < b.name; }

struct walk {
  int base_fd;  // < 0: plain paths
  uint32_t flags;
  os_lsdir_cb cb;
  void* ctx;
  std::deque<std::string> queue;
  int64_t dropped = 0;

  // Lists one directory and reports it; subdirectories go to the queue.
  void visit(const std::string& path) {
    cb(path.c_str(), OS_LSDIR_ENTER, 0, nullptr, ctx);
    os_dir_ptr dir = base_fd >= 0 ? os_opendir_beneath(base_fd, path.c_str(), flags)
                                  : os_opendir(path.c_str(), nullptr, flags);
    if (!dir) {
      int eno = errno;
      LSDIR_LOG(LOG2_ERR | LOG2_F_ERRNO, "opendir [%s] eno=%u err: ", path.c_str(), static_cast<unsigned>(eno));
      cb(path.c_str(), OS_LSDIR_OPEN_FAIL, os_verr_get(eno), nullptr, ctx);
      return;
    }
    std::vector<os_dirent> dirs;
    std::vector<os_dirent> others;
    while (const os_dirent* e = os_readdir(dir.get())) {
      if (e->name == "." || e->name == "..") continue;
      ((e->type & OS_TYPE_MASK) == OS_TYPE_DIR ? dirs : others).push_back(*e);
    }
    int32_t end = os_verr_get(errno);
    std::sort(dirs.begin(), dirs.end(), by_name);
    std::sort(others.begin(), others.end(), by_name);
    for (const os_dirent& d : dirs) {
      if (cb(path.c_str(), OS_LSDIR_ENTRY, 0, &d, ctx) == OS_LSDIR_SKIP) continue;
      std::string sub = os_path_join(path, d.name);
      if (sub.size() > OS_PATH_MAX) {
        LSDIR_LOG(LOG2_WARN, "drop_long_dir=[%s/%s]", path.c_str(), d.name.c_str());
        ++dropped;
        continue;
      }
      queue.push_back(std::move(sub));
    }
    for (const os_dirent& e : others) cb(path.c_str(), OS_LSDIR_ENTRY, 0, &e, ctx);
    cb(path.c_str(), OS_LSDIR_LEAVE, end, nullptr, ctx);
  }
};

}  // namespace

int os_lsdir_iterative_sort(const char* root, uint32_t flags, os_lsdir_cb callback, void* ctx) {
  return os_lsdir_iterative_sort_beneath(-1, root, flags, callback, ctx);
}

int os_lsdir_iterative_sort_beneath(int base_fd, const char* root, uint32_t flags, os_lsdir_cb callback, void* ctx) {
  PL_CHK_ASSERT(root != nullptr && callback != nullptr, -1);
  walk w{base_fd, flags, callback, ctx, {root}};
  while (!w.queue.empty()) {
    std::string path = std::move(w.queue.front());
    w.queue.pop_front();
    w.visit(path);
  }
  callback(root, OS_LSDIR_DONE, 0, &w.dropped, ctx);
  return 0;
}
