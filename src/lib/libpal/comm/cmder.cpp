// Command queue thread: a queue of message nodes consumed by one named
// thread that runs the owner's procedures.
#include "libpal/comm/cmder.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/comm/queue.h"
#include "libpal/comm/thread.h"
#include "libpal/err/check.h"
#include "liblog/log2.h"

namespace {

enum : int32_t {
  NODE_WAKE = 1,  // wake-up mark pushed by cmder_exit
  NODE_MSG = 3,   // a posted message
};

struct cmder_node {
  int32_t type = NODE_MSG;
  int32_t id = 0;
  void* extra = nullptr;  // not owned
  uint32_t size = 0;
  std::unique_ptr<char[]> payload;
};

void node_free(void*, void* item) { delete static_cast<cmder_node*>(item); }

// Longest wait of a post for the thread to become ready.
constexpr int64_t kReadyWaitMs = 1000;
constexpr int64_t kExitWaitMs = 2000;

}  // namespace

struct cmder {
  cmder_param p;
  std::atomic<int32_t> status{CMDER_INIT_STATUS};
  std::atomic<int32_t> pending{0};
  // Wakes posters waiting for the ready status and owners waiting for idle.
  std::mutex state_mu;
  std::condition_variable state_cv;
  // Set by cmder_exit. Kept apart from ctx.stop, which is cleared before
  // every procedure call and so cannot carry the owner's request.
  std::atomic<bool> exit_req{false};
  int64_t last_timer_ms = 0;  // command queue thread only
  queue* q = nullptr;
  os_thread* thread = nullptr;
  cmder_ctx ctx;  // command queue thread only (stop is atomic)

  ~cmder() { queue_close(q); }

  void set_status(int32_t s) {
    std::lock_guard<std::mutex> lock(state_mu);
    status.store(s);
    state_cv.notify_all();
  }

  void message_done() {
    if (pending.fetch_sub(1) != 1) return;
    std::lock_guard<std::mutex> lock(state_mu);
    state_cv.notify_all();
  }

  // Waits until `ready()` holds or `ms` pass (-1: no limit). True when it holds.
  template <class Pred>
  bool wait_state(int64_t ms, Pred ready) {
    std::unique_lock<std::mutex> lock(state_mu);
    if (ms < 0) {
      state_cv.wait(lock, ready);
      return true;
    }
    return state_cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  }

  void ctx_clear(void* extra) {
    ctx.stop.store(0);
    ctx.reinit = 0;
    ctx.user = p.user;
    ctx.extra = extra;
  }

  void timer_step() {
    if (p.timer_proc == nullptr) return;
    int64_t now = os_clock_ms();
    int64_t elapsed = now - last_timer_ms;
    if (elapsed < p.timer_interval_ms) return;
    last_timer_ms = now;
    ctx_clear(nullptr);
    p.timer_proc(&ctx, this, p.timer_interval_ms, elapsed);
  }

  void handle(cmder_node& node) {
    ctx_clear(node.extra);
    if (p.msg_proc != nullptr) {
      p.msg_proc(node.id, node.payload.get(), node.size, &ctx, node.extra);
    } else {
      LOG2(LOG2_ERR, "pal", "get cmd=[%s] msg_proc=NULL\n", std::to_string(node.id).c_str());
    }
    if (p.release_proc != nullptr) p.release_proc(p.user, node.extra);
  }

  // Runs init_proc again on request. False when the loop must end.
  bool reinit_step() {
    if (ctx.reinit == 0) return true;
    if (p.init_proc == nullptr) {
      LOG2(LOG2_ERR, "pal", "need_reinit but ctx->init_proc=NULL\n");
      return false;
    }
    ctx_clear(nullptr);
    set_status(CMDER_INIT_STATUS);
    LOG2(LOG2_VERB, "pal", "call init_proc\n");
    p.init_proc(&ctx);
    set_status(CMDER_READY_STATUS);
    return true;
  }

  bool stopping() const { return ctx.stop.load() != 0 || exit_req.load(); }

  void run() {
    // The status ends as "stopped" however the thread leaves, cancellation included.
    struct stopped_on_exit {
      cmder* c;
      ~stopped_on_exit() { c->set_status(CMDER_STOP_STATUS); }
    } stopped{this};

    set_status(CMDER_INIT_STATUS);
    if (p.init_proc != nullptr) {
      ctx_clear(nullptr);
      p.init_proc(&ctx);
      if (ctx.stop.load() != 0) return;
    }
    timer_step();
    set_status(CMDER_READY_STATUS);
    while (!stopping()) {
      std::unique_ptr<cmder_node> node(static_cast<cmder_node*>(queue_pop_wait(q, p.timer_interval_ms)));
      if (node != nullptr) {
        if (node->type == NODE_WAKE) {
          if (stopping()) break;
          continue;
        }
        if (node->type == NODE_MSG) {
          handle(*node);
        } else {
          LOG2(LOG2_ERR, "pal", "node->type=%d error\n", node->type);
        }
        node.reset();
        message_done();
      }
      timer_step();
      if (!reinit_step()) break;
    }
    if (p.exit_proc != nullptr) {
      ctx_clear(nullptr);
      p.exit_proc(&ctx);
    }
  }
};

namespace {

void* cmd_srv_thread(void* arg) {
  static_cast<cmder*>(arg)->run();
  return nullptr;
}

}  // namespace

cmder* cmder_init(const cmder_param& params) {
  auto c = std::make_unique<cmder>();
  c->p = params;
  queue_param qp;
  qp.capacity = params.capacity;
  qp.free_proc = node_free;
  c->q = queue_create(qp);
  if (c->q == nullptr) {
    LOG2(LOG2_ERR, "pal", "queue_create failed\n");
    return nullptr;
  }
  if (c->p.timer_interval_ms == 0) c->p.timer_interval_ms = 1000;
  LOG2(LOG2_VERB, "pal", "timer_interval_ms=%u\n", c->p.timer_interval_ms);
  c->thread = os_thread_init2(c->p.name.c_str(), cmd_srv_thread, c.get(), c->p.stack_size, 0);
  if (c->thread == nullptr) return nullptr;
  return c.release();
}

int cmder_post_msg(cmder* c, int32_t id, const void* payload, uint32_t size, void* extra,
                   int64_t ms) {
  PL_ASSERT(c!=NULL);
  // A stopped thread never becomes ready: no point waiting for it.
  c->wait_state(kReadyWaitMs, [c] { return c->status.load() != CMDER_INIT_STATUS; });
  if (c->status.load() != CMDER_READY_STATUS) {
    LOG2(LOG2_ERR, "pal", "status=%u status!=CMDER_READY_STATUS error!\n",
         static_cast<unsigned>(c->status.load()));
    return -3;
  }
  auto node = std::unique_ptr<cmder_node>(new (std::nothrow) cmder_node);
  if (node == nullptr) return -4;
  node->id = id;
  node->extra = extra;
  if (payload != nullptr && size > 0) {
    node->payload.reset(new (std::nothrow) char[size]);
    if (node->payload == nullptr) return -4;
    memcpy(node->payload.get(), payload, size);
    node->size = size;
  }
  // Counted before the push so that cmder_wait_idle never sees a queued
  // message as handled.
  c->pending.fetch_add(1);
  if (queue_push_wait(c->q, node.get(), ms) != 0) {
    c->message_done();
    return -2;
  }
  node.release();
  return 0;
}

int cmder_post_text(cmder* c, int32_t id, const char* text, void* extra, int64_t ms) {
  if (text == nullptr) return cmder_post_msg(c, id, nullptr, 0, extra, ms);
  return cmder_post_msg(c, id, text, static_cast<uint32_t>(strlen(text) + 1), extra, ms);
}

int cmder_wait_idle(cmder* c, int64_t ms) {
  PL_ASSERT(c!=NULL);
  return c->wait_state(ms, [c] { return c->pending.load() == 0; }) ? 0 : -1;
}

int32_t cmder_status(cmder* c) {
  PL_ASSERT(c!=NULL);
  return c->status.load();
}

int32_t cmder_pending(cmder* c) {
  PL_ASSERT(c!=NULL);
  return c->pending.load();
}

void cmder_exit(cmder* c) {
  if (c == nullptr) return;
  if (c->thread != nullptr) {
    c->exit_req.store(true);
    auto* wake = new (std::nothrow) cmder_node;
    if (wake != nullptr) {
      wake->type = NODE_WAKE;
      // A full queue needs no mark: the thread is busy and sees the request next.
      if (queue_push_wait(c->q, wake, 0) != 0) delete wake;
    }
    int ret = os_thread_wait_kill_exit(c->thread, kExitWaitMs, nullptr);
    c->thread = nullptr;
    if (ret != 0) {
      LOG2(LOG2_ERR, "pal", "os_thread_wait_kill_exit ret=%d\n", ret);
      // A thread that could not even be cancelled still uses the state:
      // leaking it is the only safe choice.
      if (ret == -3) return;
    }
  }
  while (auto* item = queue_pop_wait(c->q, 0)) {
    std::unique_ptr<cmder_node> node(static_cast<cmder_node*>(item));
    if (node->type == NODE_MSG && c->p.release_proc != nullptr) c->p.release_proc(c->p.user, node->extra);
  }
  delete c;
}
