// Work crew: a few named helper threads that, together with the calling
// thread, run one indexed job list at a time ("for every i in [0, n)").
// Jobs are taken one by one from a shared counter, so long and short jobs
// balance by themselves, and a job list costs one wake-up per helper, not
// one per job.
//
// Ownership: the crew owns its threads; the destructor stops and joins them.
// Threads: one owner thread calls run (never concurrently, never from a
// job); jobs run on the owner and the helpers at the same time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct os_thread;

class work_crew {
 public:
  // The job procedure: (job index, worker index). Worker 0 is the owner,
  // 1..helpers() the helper threads, so per-worker resources can be kept
  // in an array of helpers() + 1 entries.
  using job_func = std::function<void(size_t index, uint32_t worker)>;

  // Starts `helpers` threads named "<name>_<k>". A thread that cannot be
  // started is simply not there (helpers() tells how many are).
  work_crew(uint32_t helpers, const std::string& name);
  ~work_crew();
  work_crew(const work_crew&) = delete;
  work_crew& operator=(const work_crew&) = delete;

  uint32_t helpers() const { return static_cast<uint32_t>(threads_.size()); }

  // Runs job(i, worker) for every i in [0, n) and returns when all have
  // returned. `keep_going` is asked before each job; once it says no, the
  // remaining jobs are skipped. Only the first `max_helpers` helpers join
  // in (work that competes for processors rather than waits).
  void run(size_t n, const job_func& job, const std::function<bool()>& keep_going,
           uint32_t max_helpers = UINT32_MAX);

 private:
  static void* helper_main(void* arg);
  void helper_loop(uint32_t worker);
  void work(uint32_t worker);

  std::mutex mu_;
  std::condition_variable start_cv_;  // a new job list or the end
  std::condition_variable done_cv_;   // a helper finished its share
  uint64_t generation_ = 0;           // job lists started (under mu_)
  uint32_t busy_ = 0;                 // helpers still on the current list (under mu_)
  uint32_t joining_ = 0;              // helpers 1..joining_ take the current list (under mu_)
  bool quit_ = false;                 // under mu_

  // The current job list: set by run before the generation is raised.
  size_t count_ = 0;
  const job_func* job_ = nullptr;
  const std::function<bool()>* keep_going_ = nullptr;
  std::atomic<size_t> next_{0};

  struct helper_arg {
    work_crew* crew;
    uint32_t worker;
  };
  std::vector<helper_arg> args_;
  std::vector<os_thread*> threads_;
};
