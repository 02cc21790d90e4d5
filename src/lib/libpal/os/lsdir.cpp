// Sorted breadth-first walk.
#include "libpal/os/lsdir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The names of one directory's entries in one block of text: a huge
// directory holds only its names while they are sorted, and each entry is
// examined when its turn comes.
class name_list {
 public:
  void add(const char* name) {
    at_.push_back(text_.size());
    text_.append(name);
    text_.push_back('\0');
  }
  // Ascending byte order.
  void sort() {
    std::sort(at_.begin(), at_.end(),
              [this](size_t a, size_t b) { return strcmp(text_.data() + a, text_.data() + b) < 0; });
  }
  size_t size() const { return at_.size(); }
  const char* operator[](size_t i) const { return text_.data() + at_[i]; }

 private:
  std::string text_;        // the names, each ended by a NUL
  std::vector<size_t> at_;  // where each name starts
};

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
    name_list dirs;
    name_list others;
    bool is_dir = false;
    while (const char* name = os_readdir_name(dir.get(), &is_dir)) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      (is_dir ? dirs : others).add(name);
    }
    int32_t end = os_verr_get(errno);
    dirs.sort();
    others.sort();
    for (size_t i = 0; i < dirs.size(); ++i) {
      const os_dirent* d = os_readdir_entry(dir.get(), dirs[i]);
      if (cb(path.c_str(), OS_LSDIR_ENTRY, 0, d, ctx) == OS_LSDIR_SKIP) continue;
      std::string sub = os_path_join(path, d->name);
      if (sub.size() > OS_PATH_MAX) {
        LSDIR_LOG(LOG2_WARN, "drop_long_dir=[%s/%s]", path.c_str(), d->name.c_str());
        ++dropped;
        continue;
      }
      queue.push_back(std::move(sub));
    }
    for (size_t i = 0; i < others.size(); ++i) {
      cb(path.c_str(), OS_LSDIR_ENTRY, 0, os_readdir_entry(dir.get(), others[i]), ctx);
    }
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
