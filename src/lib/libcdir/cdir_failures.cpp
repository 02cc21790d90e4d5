// The named failed entries of a run (see cdir_failures.h).
#include "libcdir/cdir_failures.h"

void cdir_failures::note(std::string_view path, std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const entry& e : kept_) {
    if (e.path == path) return;
  }
  if (kept_.size() < kShown) {
    kept_.push_back({std::string(path), std::move(line)});
  } else {
    ++more_;
  }
}

std::vector<std::string> cdir_failures::lines(std::string_view except) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const entry& e : kept_) {
    if (except.empty() || e.path != except) out.push_back(e.line);
  }
  if (more_ > 0) out.push_back("and " + std::to_string(more_) + " more");
  return out;
}

int64_t cdir_failures::noted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(kept_.size()) + more_;
}
