// Work crew: helper threads woken once per job list, jobs taken from an
// atomic counter by the owner and the helpers alike.
#include "libpal/utils/work_crew.h"

#include <algorithm>

#include "libpal/comm/thread.h"

work_crew::work_crew(uint32_t helpers, const std::string& name) {
  // The arguments must not move once a thread holds one.
  args_.reserve(helpers);
  for (uint32_t k = 1; k <= helpers; ++k) {
    args_.push_back(helper_arg{this, k});
    const std::string thread_name = name + "_" + std::to_string(k);
    os_thread* t = os_thread_init2(thread_name.c_str(), &work_crew::helper_main, &args_.back(), 0, 0);
    if (t == nullptr) {
      args_.pop_back();
      break;
    }
    threads_.push_back(t);
  }
}

work_crew::~work_crew() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  start_cv_.notify_all();
  for (os_thread* t : threads_) {
    os_thread_wait(t, -1, nullptr);
    os_thread_free(t);
  }
}

void* work_crew::helper_main(void* arg) {
  auto* a = static_cast<helper_arg*>(arg);
  a->crew->helper_loop(a->worker);
  return nullptr;
}

void work_crew::helper_loop(uint32_t worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      start_cv_.wait(lock, [&] { return quit_ || (generation_ != seen && worker <= joining_); });
      if (quit_) return;
      seen = generation_;
    }
    work(worker);
    std::lock_guard<std::mutex> lock(mu_);
    if (--busy_ == 0) done_cv_.notify_one();
  }
}

void work_crew::work(uint32_t worker) {
  for (;;) {
    const size_t i = next_.fetch_add(1);
    if (i >= count_) return;
    if (!(*keep_going_)()) {
      next_.store(count_);  // skip the rest everywhere
      return;
    }
    (*job_)(i, worker);
  }
}

void work_crew::run(size_t n, const job_func& job, const std::function<bool()>& keep_going,
                    uint32_t max_helpers) {
  if (n == 0) return;
  count_ = n;
  job_ = &job;
  keep_going_ = &keep_going;
  next_.store(0);
  const uint32_t joining = std::min(helpers(), max_helpers);
  // A single job is not worth a wake-up.
  const bool share = n > 1 && joining > 0;
  if (share) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = joining;
      joining_ = joining;
      ++generation_;
    }
    start_cv_.notify_all();
  }
  work(0);
  if (share) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return busy_ == 0; });
  }
}
