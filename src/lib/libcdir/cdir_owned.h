// Owning pointers for the parts of a run (threads, queues, pools, endpoint
// handles, the list output): each kind is released by its own close or exit
// function, so a context member declared as `cdir_owned<T>` needs no
// hand-written teardown. The order of release is the reverse order of the
// members' declarations (see libcdir_ctx).
#pragma once
#include <cstdio>
#include <memory>

struct cmder;
struct queue;
struct os_thread;
struct thread_pool;
struct pl_timer;
struct vrdir;
struct vmfile;
struct vbfile;
struct cdir_bsync;
struct cdir_rdir2;

struct cdir_close {
  void operator()(os_thread* t) const;  // waits for the thread's end, then frees it
  void operator()(cmder* c) const;
  void operator()(queue* q) const;
  void operator()(thread_pool* p) const;
  void operator()(pl_timer* t) const;
  void operator()(vrdir* h) const;
  void operator()(vmfile* h) const;
  void operator()(vbfile* h) const;
  void operator()(cdir_bsync* b) const;
  void operator()(cdir_rdir2* c) const;  // stops the collector thread first
  void operator()(FILE* f) const;        // standard output stays open
};

template <class T>
using cdir_owned = std::unique_ptr<T, cdir_close>;
