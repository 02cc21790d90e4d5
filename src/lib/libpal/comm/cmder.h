// Command queue thread (`cmder`): a private background thread that runs its
// owner's message procedure on posted messages, one at a time, in posting
// order. The owner can wait until everything posted has been handled, and a
// timer procedure runs on the same thread at most once per interval.
//
// Ownership: cmder_init gives a command queue the owner frees with
// cmder_exit. A posted payload is copied; the `extra` pointer is not copied
// or owned: it is handed to the release procedure after the message was
// handled (or, for messages still queued at cmder_exit, instead of it).
//
// Threads: cmder_post_msg / cmder_post_text from any thread (from a
// procedure only with a wait of 0 ms when a capacity is set, or the thread
// would wait for itself); cmder_wait_idle and cmder_exit from any thread
// except the command queue thread. All procedures run on the command queue
// thread, never concurrently with each other.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct cmder;

// Status values of the command queue thread.
enum : int32_t {
  CMDER_INIT_STATUS = 0,   // initialising (also while init_proc runs again)
  CMDER_READY_STATUS = 1,  // accepting work
  CMDER_STOP_STATUS = 2,   // stopped
};

// The context every procedure receives; cleared before each call.
struct cmder_ctx {
  std::atomic<int32_t> stop{0};  // set to 1 to end the thread after this call
                                 // (set by init_proc: initialisation failed)
  int32_t reinit = 0;            // set to 1 to have init_proc run again after this call
  void* user = nullptr;          // the owner's user data
  void* extra = nullptr;         // the message's extra pointer, or null
};

using cmder_init_proc = void (*)(cmder_ctx* ctx);
using cmder_exit_proc = void (*)(cmder_ctx* ctx);
// `interval` is the configured interval, `elapsed` the ms since the last run.
using cmder_timer_proc = void (*)(cmder_ctx* ctx, cmder* c, uint32_t interval, int64_t elapsed);
// `payload` is the copy made at posting time (null when none), valid during the call.
using cmder_msg_proc = void (*)(int32_t id, const void* payload, uint32_t size, cmder_ctx* ctx,
                                void* extra);
using cmder_release_proc = void (*)(void* user, void* extra);

struct cmder_param {
  void* user = nullptr;                     // handed to the procedures through the context
  uint32_t capacity = 0;                    // queue capacity; 0 = unlimited
  uint32_t timer_interval_ms = 0;           // 0 means 1000
  std::string name = "cmder";               // thread name
  cmder_init_proc init_proc = nullptr;      // before accepting work, and on reinit
  cmder_exit_proc exit_proc = nullptr;      // when the thread stops
  cmder_timer_proc timer_proc = nullptr;    // at most once per interval
  cmder_msg_proc msg_proc = nullptr;        // for every message
  cmder_release_proc release_proc = nullptr;  // (user, extra) after each message
  size_t stack_size = 0;                    // thread stack size; 0 = default
};

// Creates the queue and starts the thread. The command queue, or null when
// the queue ("queue_create failed\n") or the thread could not be created.
// Returns before init_proc has run; posts wait (up to ~1 s) for readiness.
cmder* cmder_init(const cmder_param& params);

// Posts a message: waits up to ~1 s for the thread to be ready, copies `size`
// bytes of `payload`, queues it waiting up to `ms` for room.
// 0; -3 when the thread is not ready; -4 without memory; -2 when the
// message could not be queued within `ms`.
int cmder_post_msg(cmder* c, int32_t id, const void* payload, uint32_t size, void* extra,
                   int64_t ms);
// Posts `text` with its terminating NUL as payload (no payload for null).
int cmder_post_text(cmder* c, int32_t id, const char* text, void* extra, int64_t ms);

// 0 as soon as every posted message has been handled (msg_proc and the
// release procedure returned); -1 when that is still not so after `ms`
// milliseconds (-1: no limit).
int cmder_wait_idle(cmder* c, int64_t ms);

// Current status (CMDER_*_STATUS).
int32_t cmder_status(cmder* c);
// Messages posted and not yet handled.
int32_t cmder_pending(cmder* c);

// Stops the thread (it finishes the message in hand; queued messages are not
// handled), waits up to 2000 ms for it and cancels it after that, releases the
// extra pointers of the messages left, and frees the command queue. Null is
// ignored. Call cmder_wait_idle first when everything posted must be handled.
void cmder_exit(cmder* c);
