// Directory reader of one side over the local enumerator or the daemon's.
#include "libcdir/endpoint_rdir.h"

#include <algorithm>
#include <cerrno>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_path.h"
#include "librdir/rdir.h"
#include "librdir/rdir_stream.h"

namespace {

bool recursive(const vrdir* h) { return (h->rparam.flag & RDIR_F_RECURSIVE) != 0; }

vozo_rdir_param remote_param(const rdir_opt& opt) {
  vozo_rdir_param p;
  p.flag = opt.flag;
  p.timeout = opt.timeout;
  p.include = opt.include;
  p.exclude = opt.exclude;
  p.dir_include = opt.dir_include;
  p.dir_exclude = opt.dir_exclude;
  p.misc_exclude = opt.misc_exclude;
  return p;
}

vrdir* remote_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root) {
  auto h = std::make_unique<vrdir>();
  h->is_local = 0;
  h->ctx = ctx;
  h->url = side->url_resolved;
  h->root = side->root;
  h->rparam = remote_param(opt);
  h->remote.watch(&ctx->user_stop, &ctx->error_stop);
  h->remote.set_reconnect_ms(ctx->reconnect_ms);
  h->remote.reset(endpoint_remote_take(ctx, side, opt.errp));
  vozo_cli* c = h->remote.get();
  if (c == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  if (create_root && side->not_exist != 0) {
    if (vozo_cli_mkdirs(c, h->root) != 0) {
      LOG2(LOG2_ERR, "cdir", "mkdirs [%s] eno=%d error: %s", h->root.c_str(), c->err.code, errp_str(&c->err));
      endpoint_remote_fail(ctx, h->remote, c->err, opt.errp);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
  }
  if (vozo_cli_rdir_open(c, h->root, h->rparam) != 0) {
    LOG2(LOG2_ERR, "cdir", "rdir_open [%s] eno=%d error: %s", h->root.c_str(), c->err.code, errp_str(&c->err));
    endpoint_remote_fail(ctx, h->remote, c->err, opt.errp);
    return nullptr;
  }
  h->pipelined = !recursive(h.get());
  h->ends_due = 2;  // the root's listing
  if (h->pipelined) h->asked.push_back({vrdir::asked_listing::ROOT, h->root});
  return h.release();
}

// A broken connection that the reconnect rule may mend.
bool lost(const vrdir* h) {
  return !recursive(h) && !h->remote.interrupted() && vozo_check_set_error(h->remote.get(), nullptr) == 0;
}

// What a request or a read gives when it met a lost connection that may be
// made anew: nothing is recorded then.
constexpr int kBroken = -2;

// Asks on the fresh context `c` for every listing not yet read whole. The
// open lists the root again: kept when the root's own listing is still
// unread, else read and thrown away. What was in flight or taken early on
// the old connection belongs to listings asked again: dropped.
int ask_again(vrdir* h, vozo_cli* c) {
  std::deque<vrdir::asked_listing> next;
  const bool root_unread = !h->asked.empty() && h->asked.front().kind == vrdir::asked_listing::ROOT;
  next.push_back({root_unread ? vrdir::asked_listing::ROOT : vrdir::asked_listing::DROP, h->root});
  for (const vrdir::asked_listing& a : h->asked) {
    if (a.kind != vrdir::asked_listing::DIR) continue;
    if (vozo_cli_rdir_enum(c, a.dir) != 0) return -1;
    next.push_back(a);
  }
  h->asked = std::move(next);
  h->partial.clear();
  h->partial_bytes = 0;
  h->partial_ends = 0;
  h->in_flight.clear();
  h->reads_in_flight = 0;
  h->taken.clear();
  h->ends_due = 2 * static_cast<int64_t>(h->asked.size());
  return 0;
}

// Makes the connection anew under the reconnect rule, reopens the
// enumeration and asks again for what was not read. 0, or -1 (recorded).
int renew(vrdir* h) {
  errp err;
  vremote_outage outage;
  for (;;) {
    if (vozo_reconnect_rule(&h->remote, h->url, &err, &outage) != 0)
      return endpoint_remote_fail(h->ctx, h->remote, err, nullptr);
    vozo_cli* c = h->remote.get();
    if (vozo_cli_rdir_open(c, h->root, h->rparam) == 0 && ask_again(h, c) == 0) {
      LOG2(LOG2_INFO, "cdir", "rdir [%s]: %zu listing(s) asked again after a reconnect", h->root.c_str(),
           h->asked.size());
      return 0;
    }
    LOG2(LOG2_ERR, "cdir", "rdir_open [%s] eno=%d error: %s", h->root.c_str(), c->err.code, errp_str(&c->err));
  }
}

// The waiting form (the recursive enumeration).
int remote_enum(vrdir* h, const char* dir) {
  for (;;) {
    vozo_cli* c = h->remote.get();
    if (c == nullptr) return endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
    if (vozo_cli_rdir_enum(c, dir) == 0) {
      if (!recursive(h)) h->asked.push_back({vrdir::asked_listing::DIR, dir});
      return 0;
    }
    LOG2(LOG2_ERR, "cdir", "vozo_rdir_enum=[%s] eno=%d [%s]\n", dir, c->err.code, errp_str(&c->err));
    if (!lost(h)) return endpoint_remote_fail(h->ctx, h->remote, c->err, nullptr);
    if (renew(h) != 0) return -1;
  }
}

// A request of at most this many bytes (a path and the frame) may join
// those in flight.
constexpr size_t kEnumRequestMax = 4096 + 128;
constexpr size_t kReadRequest = 128;
// Reads in flight at most.
constexpr int64_t kReadsInFlight = 64;

// Fails the handle's connection (the requests in flight are lost with it):
// kBroken when it may be made anew, else -1 (recorded).
int pipeline_fail(vrdir* h) {
  h->in_flight.clear();
  h->reads_in_flight = 0;
  if (lost(h)) return kBroken;
  return endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
}

// Takes the oldest answer in flight: an enumeration's is checked, a read's
// kept in h->taken. 0, kBroken, or -1 (recorded).
int take_oldest(vrdir* h, vozo_cli* c, uint32_t len) {
  const bool is_read = h->in_flight.front();
  h->in_flight.pop_front();
  if (!is_read) {
    if (vozo_cli_rdir_enum_recv(c) == 0) return 0;
    LOG2(LOG2_ERR, "cdir", "vozo_rdir_enum eno=%d [%s]\n", c->err.code, errp_str(&c->err));
    return pipeline_fail(h);
  }
  --h->reads_in_flight;
  std::string data(len, '\0');
  const int n = vozo_cli_rdir_read_recv(c, data.data(), len);
  if (n < 0) return pipeline_fail(h);
  data.resize(static_cast<size_t>(n));
  h->taken.push_back(std::move(data));
  return 0;
}

// Makes room for a request of `req` bytes whose answer carries at most
// `answer`, taking answers early while it may not join those in flight.
int make_room(vrdir* h, vozo_cli* c, size_t req, size_t answer, uint32_t len) {
  while (!h->in_flight.empty() && !vozo_cli_may_send(c, req, answer)) {
    if (const int r = take_oldest(h, c, len); r != 0) return r;
  }
  return 0;
}

// Asks for the listing of `dir` without waiting for the answer; a lost
// connection is made anew and everything not read is asked again.
int pipelined_enum(vrdir* h, const char* dir) {
  for (;;) {
    vozo_cli* c = h->remote.get();
    if (c == nullptr) return endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
    int r = make_room(h, c, kEnumRequestMax, 128, static_cast<uint32_t>(h->ctx->bs));
    if (r == 0) {
      if (vozo_cli_rdir_enum_send(c, dir) == 0) {
        h->in_flight.push_back(false);
        h->ends_due += 2;
        h->asked.push_back({vrdir::asked_listing::DIR, dir});
        return 0;
      }
      r = pipeline_fail(h);
    }
    if (r != kBroken || renew(h) != 0) return -1;
  }
}

// Counts the end record a chunk of `n` bytes in `buf` may carry.
void note_ends(vrdir* h, const char* buf, int n) {
  rdir_chunk chunk;
  if (n > 0 && rdir_stream_parse_chunk(std::string_view(buf, static_cast<size_t>(n)), &chunk) == 0 && chunk.ended &&
      h->ends_due > 0) {
    --h->ends_due;
  }
}

// One read of the remote enumerator, its reads asked ahead: the count, 0
// when nothing came within the daemon's time-out, kBroken, or -1
// (recorded).
int pipelined_read(vrdir* h, char* buf, uint32_t len) {
  vozo_cli* c = h->remote.get();
  if (c == nullptr) return -1;
  while (h->taken.empty()) {
    // Reads for the end records still owed, beyond those in flight.
    while (h->reads_in_flight < std::min(h->ends_due, kReadsInFlight)) {
      if (const int r = make_room(h, c, kReadRequest, len + 64, len); r != 0) return r;
      if (!h->taken.empty() && h->reads_in_flight >= h->ends_due) break;
      if (vozo_cli_rdir_read_send(c, len) != 0) return pipeline_fail(h);
      h->in_flight.push_back(true);
      ++h->reads_in_flight;
    }
    if (h->in_flight.empty()) {
      // Nothing owed: a plain read (it waits the daemon's time-out).
      const int n = vozo_cli_rdir_read(c, buf, len);
      if (n < 0) return pipeline_fail(h);
      note_ends(h, buf, n);
      return n;
    }
    if (const int r = take_oldest(h, c, len); r != 0) return r;
  }
  std::string data = std::move(h->taken.front());
  h->taken.pop_front();
  data.copy(buf, data.size());
  const int n = static_cast<int>(data.size());
  note_ends(h, buf, n);
  return n;
}

// One chunk from the daemon's enumerator with the engine's waiting rules:
// its size, or -1 (recorded unless the connection was lost and may be made
// anew: *broken then).
int read_chunk(vrdir* h, char* buf, uint32_t len, bool* broken) {
  *broken = false;
  return endpoint_wait_read(
      h->ctx, false,
      [&] {
        if (h->pipelined) {
          const int n = pipelined_read(h, buf, len - 1);
          if (n != kBroken) return n;
          if (!h->streaming) {
            *broken = true;
            return -1;
          }
          // Part of a listing too big to keep went out already: it cannot
          // be read again whole.
          endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
          return -1;
        }
        vozo_cli* c = h->remote.get();
        const int n = c != nullptr ? vozo_cli_rdir_read(c, buf, len - 1) : -1;
        if (n >= 0) return n;
        if (c != nullptr && recursive(h) && !h->remote.interrupted() && vozo_check_set_error(c, nullptr) == 0) {
          // A recursive stream is not asked for again: what is missing of
          // the tree must not read as absent, so the run stops.
          errp e;
          ERRP_SET(&e, VERR_TIMEOUT, "connection to %s:%d lost during a recursive listing: %s", c->host.c_str(),
                   c->port, errp_str(&c->err));
          endpoint_remote_fail(h->ctx, h->remote, e, nullptr);
          return n;
        }
        endpoint_remote_fail(h->ctx, h->remote, h->remote.last_error(), nullptr);
        return n;
      },
      [&] {
        LOG2(LOG2_ERR, "cdir", "read_timeout max_read_timeout=%d", static_cast<int>(h->ctx->max_read_timeout));
      });
}

// The most of one listing kept before it is handed out: a bigger one is
// handed out as it comes.
constexpr size_t kListingBufferMax = size_t{64} << 20;

// The oldest listing is read whole (or given up on): the next one is next.
void listing_done(vrdir* h) {
  if (!h->asked.empty()) h->asked.pop_front();
  h->partial_ends = 0;
  h->streaming = false;
}

// Moves the chunks of the oldest listing read so far to those handed out.
void hand_out_partial(vrdir* h) {
  for (std::string& c : h->partial) h->ready.push_back(std::move(c));
  h->partial.clear();
  h->partial_bytes = 0;
}

// A listing is handed out only once it is read whole, so that one cut by a
// lost connection is read again whole after the reconnect.
int remote_read(vrdir* h, char* buf, uint32_t len) {
  for (;;) {
    if (!h->ready.empty()) {
      const std::string chunk = std::move(h->ready.front());
      h->ready.pop_front();
      chunk.copy(buf, chunk.size());
      return static_cast<int>(chunk.size());
    }
    bool broken = false;
    const int n = read_chunk(h, buf, len, &broken);
    if (n < 0 && broken) {
      if (renew(h) != 0) return -1;
      continue;
    }
    if (n <= 0 || recursive(h) || h->asked.empty()) return n;
    rdir_chunk chunk;
    const bool parsed = rdir_stream_parse_chunk(std::string_view(buf, static_cast<size_t>(n)), &chunk) == 0;
    if (parsed && chunk.ended) ++h->partial_ends;
    const bool complete = !parsed || h->partial_ends >= 2;
    if (h->asked.front().kind == vrdir::asked_listing::DROP) {
      if (complete) listing_done(h);
      continue;
    }
    if (h->streaming) {
      if (complete) listing_done(h);
      return n;
    }
    h->partial.emplace_back(buf, static_cast<size_t>(n));
    h->partial_bytes += static_cast<size_t>(n);
    if (complete) {
      hand_out_partial(h);
      listing_done(h);
    } else if (h->partial_bytes > kListingBufferMax) {
      hand_out_partial(h);
      h->streaming = true;
    }
  }
}

}  // namespace

vrdir* vrdir_open(libcdir_ctx* ctx, cdir_side* side, const rdir_opt& opt, bool create_root) {
  if (side->is_local == 0) return remote_open(ctx, side, opt, create_root);
  if (create_root && side->not_exist != 0) {
    if (os_mkdir_p(side->root.c_str()) != 0) {
      const int saved = errno;
      const int32_t code = os_verr_get(saved);
      errno = saved;
      LOG2(LOG2_ERR | LOG2_F_ERRNO, "cdir", "mkdirs [%s] eno=%d error: ", side->root.c_str(), code);
      char text[256];
      ERRP_SET(opt.errp, code, "%s", os_errno_str(saved, text, sizeof text));
      cdir_verr_check(ctx, code);
      return nullptr;
    }
    side->not_exist = 0;
    side->is_dir = 1;
    side->made = 1;
  }
  librdir* local = librdir_open(side->root.c_str(), opt);
  if (local == nullptr) {
    cdir_verr_check(ctx, opt.errp != nullptr && opt.errp->code != 0 ? opt.errp->code : VERR_GENERAL_FAILURE);
    return nullptr;
  }
  auto* h = new vrdir;
  h->ctx = ctx;
  h->local = local;
  return h;
}

int vrdir_vozo_cli_rdir_enum(vrdir* h, const char* dir) {
  if (h->is_local == 0) return h->pipelined ? pipelined_enum(h, dir) : remote_enum(h, dir);
  if (librdir_enum_dir(h->local, dir) != 0) {
    cdir_verr_check(h->ctx, VERR_GENERAL_FAILURE);
    return -1;
  }
  return 0;
}

int vrdir_read_item_list(vrdir* h, char* buf, uint32_t len) {
  PL_CHK_ASSERT(len > 1, -1);
  const int64_t blen = len;
  const int ret = h->is_local == 0 ? remote_read(h, buf, len)
                                   : endpoint_wait_read(
                                         h->ctx, true,
                                         [&] {
                                           const int n = librdir_read_item_list(h->local, buf, len - 1);
                                           if (n < 0) cdir_verr_check(h->ctx, n);
                                           return n;
                                         },
                                         [&] {
                                           LOG2(LOG2_ERR, "cdir", "read_timeout max_read_timeout=%d",
                                                static_cast<int>(h->ctx->max_read_timeout));
                                         });
  if (ret > 0) {
    PL_ASSERT(ret<blen);
    buf[ret] = '\0';
  }
  return ret;
}

void vrdir_interrupt(vrdir* h) {
  if (h->is_local == 0) h->remote.interrupt();
}

void vrdir_close(vrdir* h) {
  if (h == nullptr) return;
  if (h->is_local != 0) {
    librdir_close(h->local);
  } else if (h->remote.get() != nullptr && !h->remote.interrupted()) {
    vozo_cli_rdir_close(h->remote.get());
  }
  delete h;  // the client context goes with the handle
}
