// The session's table of open files.
#include "libqvsrv/srv_file.h"

// Maps numbers from a rising counter to owned files: get lends a pointer valid while the entry
// stays, take moves ownership out before erasing the entry.
int64_t srv_files::add(std::unique_ptr<srv_file> f) {
  const int64_t id = next_++;
  files_.emplace(id, std::move(f));
  return id;
}

srv_file* srv_files::get(int64_t id) const {
  auto it = files_.find(id);
  return it == files_.end() ? nullptr : it->second.get();
}

std::unique_ptr<srv_file> srv_files::take(int64_t id) {
  auto it = files_.find(id);
  if (it == files_.end()) return nullptr;
  std::unique_ptr<srv_file> f = std::move(it->second);
  files_.erase(it);
  return f;
}
