// Named threads over POSIX threads. The thread's name, function and finished
// flag live in a state shared by the record and the running thread, so the
// record may be freed (the thread detached) while the thread still runs.
#include "libpal/comm/thread.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libpal/basic/thread_name.h"
#include "libpal/err/check.h"
#include "liblog/log2.h"

namespace {

struct thread_state {
  std::string name;
  os_thread_func func = nullptr;
  void* arg = nullptr;
  void* ret = nullptr;
  std::atomic<bool> finished{false};
  std::mutex finish_mu;                // with finish_cv: wakes waiters of `finished`
  std::condition_variable finish_cv;
  os_thread* detached_record = nullptr;  // freed by the thread itself

  void mark_finished() {
    std::lock_guard<std::mutex> lock(finish_mu);
    finished.store(true);
    finish_cv.notify_all();
  }
};

// Grace given to a cancelled thread to unwind before it is given up.
constexpr int64_t kCancelGraceMs = 1000;

}  // namespace

struct os_thread {
  pthread_t handle{};
  std::shared_ptr<thread_state> st;
  bool joined = false;
};

namespace {

// Runs on the new thread. The finisher also runs when the thread is
// cancelled and unwinds, so the name is always removed and the flag set.
void* thread_main(void* p) {
  auto* handoff = static_cast<std::shared_ptr<thread_state>*>(p);
  std::shared_ptr<thread_state> st = std::move(*handoff);
  delete handoff;
  struct finisher {
    thread_state* st;
    ~finisher() {
      os_thread_name_del();
      delete st->detached_record;
      st->mark_finished();
    }
  };
  os_thread_name_set(st->name.c_str());
  finisher done{st.get()};
  st->ret = st->func(st->arg);
  return st->ret;
}

bool wait_finished(thread_state& st, int64_t ms) {
  std::unique_lock<std::mutex> lock(st.finish_mu);
  return st.finish_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return st.finished.load(); });
}

}  // namespace

size_t os_thread_default_stack_size() {
  const char* env = getenv("QV_THREAD_STACK_SIZE");
  if (env != nullptr && *env != '\0') {
    long size = strtol(env, nullptr, 0);
    LOG2(LOG2_VERB, "pal", "QV_ENV_STACK_SIZE=%d", static_cast<int>(size));
    if (size > 0) return static_cast<size_t>(size);
  }
  return OS_THREAD_STACK_SIZE_DEFAULT;
}

os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           uint32_t options) {
  PL_ASSERT(name!=NULL);
  PL_ASSERT(func!=NULL);
  if (stack_size == 0) stack_size = os_thread_default_stack_size();
  if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = PTHREAD_STACK_MIN;

  auto st = std::make_shared<thread_state>();
  st->name = name;
  st->func = func;
  st->arg = arg;
  auto rec = std::make_unique<os_thread>();
  rec->st = st;
  const bool detached = (options & OS_THREAD_DETACHED) != 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  if (detached) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    st->detached_record = rec.get();
  }
  auto* handoff = new std::shared_ptr<thread_state>(st);
  int ret = pthread_create(&rec->handle, &attr, thread_main, handoff);
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    delete handoff;
    st->detached_record = nullptr;
    errno = ret;
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "pal", "pthread_create name:%s error: ", name);
    return nullptr;
  }
  // A detached record now belongs to the thread.
  return rec.release();
}

int os_thread_wait(os_thread* thread, int64_t ms, void** ret_out) {
  PL_ASSERT(thread!=NULL);
  if (!thread->joined) {
    if (ms >= 0 && !wait_finished(*thread->st, ms)) return -2;
    int ret = pthread_join(thread->handle, nullptr);
    if (ret != 0) {
      LOG2(LOG2_WARN, "pal", "pthread_join ret=%d failed", ret);
      return -1;
    }
    thread->joined = true;
  }
  if (ret_out != nullptr) *ret_out = thread->st->ret;
  return 0;
}

int os_thread_wait_kill_exit(os_thread* thread, int64_t ms, void** ret_out) {
  PL_ASSERT(thread!=NULL);
  std::unique_ptr<os_thread> rec(thread);
  int ret = os_thread_wait(thread, ms, ret_out);
  if (ret == 0 || thread->joined) return ret;
  pthread_cancel(thread->handle);
  if (wait_finished(*thread->st, kCancelGraceMs) && pthread_join(thread->handle, nullptr) == 0) {
    thread->joined = true;
    return ret;
  }
  pthread_detach(thread->handle);
  thread->joined = true;
  return -3;
}

void os_thread_free(os_thread* thread) {
  if (thread == nullptr) return;
  if (!thread->joined) pthread_detach(thread->handle);
  delete thread;
}

bool os_thread_finished(os_thread* thread) {
  PL_ASSERT(thread!=NULL);
  return thread->st->finished.load();
}
