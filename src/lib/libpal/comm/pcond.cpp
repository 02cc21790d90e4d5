// Auto-reset event over a POSIX mutex and condition variable. Deadlines of
// timed waits are computed on the real-time clock, which is the clock the
// condition variable waits on by default.
#include "libpal/comm/pcond.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "liblog/log2.h"

struct pcond {
  pthread_mutex_t mu;
  pthread_cond_t cond;
  bool signalled = false;  // guarded by mu
};

namespace {

// Unlocks on scope exit, also when a cancelled thread unwinds out of a wait.
struct mutex_unlocker {
  pthread_mutex_t* mu;
  ~mutex_unlocker() { pthread_mutex_unlock(mu); }
};

timespec deadline_after(int64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

pcond* pcond_new() {
  auto* ev = new (std::nothrow) pcond;
  if (ev == nullptr) return nullptr;
  if (pthread_mutex_init(&ev->mu, nullptr) != 0) {
    delete ev;
    return nullptr;
  }
  if (pthread_cond_init(&ev->cond, nullptr) != 0) {
    pthread_mutex_destroy(&ev->mu);
    delete ev;
    return nullptr;
  }
  return ev;
}

void pcond_free(pcond* ev) {
  if (ev == nullptr) return;
  pthread_cond_destroy(&ev->cond);
  pthread_mutex_destroy(&ev->mu);
  delete ev;
}

int pcond_signal(pcond* ev) {
  if (ev == nullptr) return -1;
  pthread_mutex_lock(&ev->mu);
  ev->signalled = true;
  pthread_cond_signal(&ev->cond);
  pthread_mutex_unlock(&ev->mu);
  return 0;
}

int pcond_reset(pcond* ev) {
  if (ev == nullptr) return -1;
  pthread_mutex_lock(&ev->mu);
  ev->signalled = false;
  pthread_mutex_unlock(&ev->mu);
  return 0;
}

int pcond_wait(pcond* ev, int64_t ms) {
  if (ev == nullptr) return -1;
  const bool forever = ms < 0;
  const timespec deadline = forever ? timespec{} : deadline_after(ms);
  pthread_mutex_lock(&ev->mu);
  mutex_unlocker unlock{&ev->mu};
  for (;;) {
    if (ev->signalled) {
      ev->signalled = false;
      return 0;
    }
    int ret = forever ? pthread_cond_wait(&ev->cond, &ev->mu)
                      : pthread_cond_timedwait(&ev->cond, &ev->mu, &deadline);
    if (ret == ETIMEDOUT) {
      // A signal may have raced with the time-out.
      if (ev->signalled) {
        ev->signalled = false;
        return 0;
      }
      return -2;
    }
    if (ret != 0) {
      LOG2(LOG2_ERR, "pal", "pthread_cond_timedwait error ret=%d", ret);
      return -1;
    }
  }
}
