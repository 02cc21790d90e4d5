// Release functions behind cdir_owned (see cdir_owned.h).
#include "libcdir/cdir_owned.h"

#include "libcdir/cdir_bsync.h"
#include "libcdir/cdir_walk.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/endpoint_mfile.h"
#include "libcdir/endpoint_rdir.h"
#include "libpal/comm/cmder.h"
#include "libpal/comm/queue.h"
#include "libpal/comm/thread.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/utils/timer.h"

// Gives each kind of handle its release call, picked by pointer type when a cdir_owned pointer is
// reset or destroyed. unique_ptr calls these only for a pointer that is not null, so none of them
// tests for it.
void cdir_close::operator()(os_thread* t) const {
  os_thread_wait(t, -1, nullptr);
  os_thread_free(t);
}
void cdir_close::operator()(cmder* c) const { cmder_exit(c); }
void cdir_close::operator()(queue* q) const { queue_close(q); }
void cdir_close::operator()(thread_pool* p) const { thread_ctx_exit(p); }
void cdir_close::operator()(pl_timer* t) const { pl_timer_exit(t); }
void cdir_close::operator()(vrdir* h) const { vrdir_close(h); }
void cdir_close::operator()(vmfile* h) const { vmfile_close(h); }
void cdir_close::operator()(vbfile* h) const { vbfile_exit(h); }
void cdir_close::operator()(cdir_bsync* b) const { cdir_bsync_exit(b); }
void cdir_close::operator()(cdir_rdir2* c) const { cdir_rdir2_stop(c); }
// The list output may be stdout itself, which the rest of the process still uses; a stream of any
// other kind is closed, which also flushes its buffered lines.
void cdir_close::operator()(FILE* f) const {
  if (f != stdout) fclose(f);
}
