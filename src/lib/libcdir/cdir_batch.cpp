// Sending batch texts in pieces and collecting their results.
#include "libcdir/cdir_batch.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_mfile.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace {

// Longest piece text: the line buffer also holds the terminating NUL.
size_t piece_cap(const libcdir_ctx* ctx) {
  // Both bounds count: results are read back into `cbuf` too, and `bs` alone could exceed what is
  // allocated. With bs 65536 and a buffer as large, a piece holds at most 65535 bytes. A size of 0
  // gives cap 0 instead of wrapping around.
  const size_t bs = std::min(static_cast<size_t>(ctx->bs), ctx->cbuf.size());
  return bs > 0 ? bs - 1 : 0;
}

// What the results of a piece of `lines` lines take at the most: a read
// batch's records fill a line buffer, the other commands answer each line
// with a short code line. Asking for no more keeps the answers in flight
// small beside the requests of an upload.
constexpr size_t kCodeLineMax = 48;
uint32_t results_len(int cmd, size_t lines, size_t cap) {
  if (cmd == MFILE_READ_FILE_LIST) return static_cast<uint32_t>(cap);
  return static_cast<uint32_t>(std::min(cap, lines * kCodeLineMax + 256));
}

}  // namespace

// Extends the run one line at a time while it still fits. For "ab\ncd\nef\n" with pos 0 and cap 5,
// the newlines at 2 and 5 fit and the one at 8 does not, so it returns 5 with 2 lines, and the
// next piece starts at 6.
size_t cdir_batch_piece(const std::string& text, size_t pos, size_t cap, size_t* lines) {
  size_t run_end = pos;
  *lines = 0;
  size_t scan = pos;
  while (scan < text.size()) {
    size_t nl = text.find('\n', scan);
    if (nl == std::string::npos) nl = text.size();
    if (nl - pos > cap) break;
    run_end = nl;
    *lines += 1;
    scan = nl + 1;
  }
  return run_end;
}

vmfile* cdir_mfile_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt) {
  mfile_opt o = opt;
  const uint32_t need = static_cast<uint32_t>(ctx->max_mfile_size) + static_cast<uint32_t>(MFILE_DATA_HDR_LEN);
  o.max_mfile_size = std::max(o.max_mfile_size, need);
  return vmfile_open(ctx, side, o);
}

// `line` must hold no newline of its own: cdir_batch_piece counts lines by newlines, and callers
// match results to lines by index.
bool cdir_batch_add_line(const libcdir_ctx* ctx, std::string* text, std::string_view line) {
  if (line.size() > piece_cap(ctx)) return false;
  text->append(line);
  text->push_back('\n');
  return true;
}

bool cdir_batch_end_line(const libcdir_ctx* ctx, std::string* text, size_t start) {
  if (text->size() - start > piece_cap(ctx)) {
    // Cuts back to `start`, so the lines added earlier stay intact.
    text->resize(start);
    return false;
  }
  text->push_back('\n');
  return true;
}

int cdir_batch_post(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                    size_t* lines_sent) {
  *lines_sent = 0;
  const size_t cap = piece_cap(ctx);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lines = 0;
    const size_t end = cdir_batch_piece(text, pos, cap, &lines);
    PL_CHK_ASSERT(lines > 0, -1);
    const int ret = vmfile_call_cmd(h, cmd, dir.c_str(), std::string_view(text).substr(pos, end - pos),
                                    results_len(cmd, lines, cap));
    if (ret != 0) return ret;
    *lines_sent += lines;
    pos = end + 1;  // past the piece's final newline
    if (pos < text.size() && cdir_need_exit(ctx)) return -1;
  }
  return 0;
}

int cdir_batch_send(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                    size_t* lines_sent) {
  for (;;) {
    const uint64_t g = vmfile_generation(h);
    const int ret = cdir_batch_post(ctx, h, cmd, dir, text, lines_sent);
    if (ret == 0 || vmfile_generation(h) == g || cdir_need_exit(ctx)) return ret;
    // The connection was made anew: the pieces posted before went with the
    // old one, and so did the batches outstanding on `h`, which go first.
    if (cdir_batch_repost(ctx, h, nullptr) != 0) return -1;
  }
}

int cdir_batch_collect(libcdir_ctx* ctx, vmfile* h, const std::string& label, uint32_t max_read,
                       const std::function<bool(const char* data, size_t len)>& take) {
  // The outstanding batches' results on this handle come first.
  if (cdir_batch_pending_on(ctx, h)) cdir_batch_drain(ctx);
  return cdir_batch_collect_own(ctx, h, label, max_read, take);
}

int cdir_batch_collect_own(libcdir_ctx* ctx, vmfile* h, const std::string& label, uint32_t max_read,
                           const std::function<bool(const char* data, size_t len)>& take) {
  char* buf = ctx->cbuf.data();
  // `take` gets a pointer into the shared line buffer, which the next read overwrites, so it must
  // use or copy the bytes before it returns.
  const uint32_t len = std::min(max_read, static_cast<uint32_t>(ctx->cbuf.size()));
  for (;;) {
    // The read itself waits for results, at most max_read_timeout
    // milliseconds of silence (then -40 is recorded and the run stops).
    const int n = vmfile_list_ret(h, buf, len, label.c_str());
    // A read of 0 bytes becomes -1, so that callers don't mistake it for success.
    if (n <= 0) return n < 0 ? n : -1;
    if (take(buf, static_cast<size_t>(n))) return 0;
  }
}

namespace {

// Splits result chunks into one decimal code per line ("%d\t"), `count` in
// all, calling `on_code(index, code)` in line order; true once all are in.
struct codes_take {
  size_t count = 0;
  size_t got = 0;
  std::function<void(size_t index, int code)> on_code;

  bool operator()(const char* data, size_t len) {
    std::string_view chunk(data, len);
    while (!chunk.empty() && (chunk.back() == '\t' || chunk.back() == '\0')) chunk.remove_suffix(1);
    while (!chunk.empty() && got < count) {
      const size_t tab = chunk.find('\t');
      const std::string token(chunk.substr(0, tab));
      chunk.remove_prefix(tab == std::string_view::npos ? chunk.size() : tab + 1);
      // A list end ("\n") between the replies of two pieces is no code.
      if (token.find_first_not_of("\n") == std::string::npos) continue;
      on_code(got++, static_cast<int>(strtol(token.c_str(), nullptr, 10)));
    }
    return got >= count;
  }
};

}  // namespace

int cdir_batch_run_codes(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                         const std::string& label, uint32_t max_read,
                         const std::function<void(size_t index, int code)>& on_code) {
  size_t sent = 0;
  const int send_ret = cdir_batch_send(ctx, h, cmd, dir, text, &sent);
  if (sent == 0) return send_ret;
  // A line posted again after a reconnect may have been done before it: a
  // deletion then finds nothing to delete, which is what it wanted.
  size_t redone_from = sent;
  const std::function<void(size_t, int)> code_of = [&](size_t index, int code) {
    const bool gone = code == VERR_FILE_NOT_FOUND || code == VERR_PATH_NOT_FOUND;
    on_code(index, index >= redone_from && cmd == MFILE_INIT_SYNC_LIST && gone ? 0 : code);
  };
  auto take = std::make_shared<codes_take>(codes_take{sent, 0, code_of});
  if (send_ret != 0) {
    // Sent only in part: the results of what went out, then the failure.
    cdir_batch_collect(ctx, h, label, max_read, [&](const char* data, size_t len) { return (*take)(data, len); });
    return send_ret;
  }
  // Made before the outstanding batches are collected: their collection
  // may find the connection made anew, which this batch went out on too.
  auto p = cdir_batch_pending_new(h, label, text.size());
  p->take = [take](const char* data, size_t len) { return (*take)(data, len); };
  p->cmd = cmd;
  p->dir = dir;
  p->text = text;
  p->results_in = [take, &redone_from] {
    redone_from = std::min(redone_from, take->got);
    return take->got;
  };
  p->restart = [] {};
  p->max_read = max_read;
  if (cdir_batch_pending_on(ctx, h)) cdir_batch_drain(ctx);
  return cdir_batch_collect_pending(ctx, p.get());
}

int cdir_batch_post_codes(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                          const std::string& label, std::function<void(size_t index, int code)> on_code) {
  size_t sent = 0;
  const int send_ret = cdir_batch_send(ctx, h, cmd, dir, text, &sent);
  if (sent == 0) return send_ret;
  auto take = std::make_shared<codes_take>(codes_take{sent, 0, std::move(on_code)});
  auto p = cdir_batch_pending_new(h, label, text.size());
  p->take = [take](const char* data, size_t len) { return (*take)(data, len); };
  if (send_ret != 0) {
    // A batch sent only in part is collected now: the run gives up on it.
    cdir_batch_collect(ctx, h, p->label, static_cast<uint32_t>(ctx->bs), p->take);
    return send_ret;
  }
  p->cmd = cmd;
  p->dir = dir;
  p->text = text;  // kept for posting it again
  p->results_in = [take] { return take->got; };
  p->restart = [] {};
  return cdir_batch_defer(ctx, std::move(p));
}
