// Source listings asked for ahead of the walk: asking in reading order, of
// the source's readers in turn, and dropping the answers for directories
// the walk left out.
#include "libcdir/cdir_read_ahead.h"

#include <algorithm>
#include <utility>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk_read.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"

// Keeps a queue of directories in reading order, whose first asked_ entries have a listing under
// way. expect appends, ask_ahead extends the asked part, and take removes from the front, so
// answers are consumed in the order they were requested, which also holds for each reader alone.
void cdir_read_ahead::reader_closer::operator()(vrdir* h) const { vrdir_close(h); }

cdir_read_ahead::cdir_read_ahead(libcdir_ctx* ctx) : ctx_(ctx), window_(window_of(ctx->src.is_local != 0)) {
  readers_.push_back(ctx->src.rdir.get());
  if (ctx->src.is_local == 0 || ctx->param == nullptr) return;
  rdir_opt opt = ctx->param->i_enum;
  opt.list_root = false;  // the first reader listed it
  opt.errp = nullptr;
  second_.reset(vrdir_open(ctx, &ctx->src, opt, false));
  if (second_) readers_.push_back(second_.get());
}

cdir_read_ahead::~cdir_read_ahead() = default;

void cdir_read_ahead::expect(std::string dir) { expected_.push_back({std::move(dir), nullptr}); }

bool cdir_read_ahead::ask(expected_dir* e) {
  // The turn moves on only after a successful request, so a failed one leaves the same reader next
  // in line.
  vrdir* reader = readers_[next_reader_ % readers_.size()];
  if (vrdir_vozo_cli_rdir_enum(reader, e->dir.c_str()) < 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_enum_dir [%s] failed", e->dir.c_str());
    return false;
  }
  ++next_reader_;
  e->reader = reader;
  return true;
}

void cdir_read_ahead::ask_ahead() {
  if (asked_ > window_ / 2) return;
  while (asked_ < window_ && asked_ < expected_.size() && ask(&expected_[asked_])) ++asked_;
}

bool cdir_read_ahead::asked(const std::string& dir) const {
  const auto end = expected_.begin() + static_cast<std::ptrdiff_t>(asked_);
  return std::find_if(expected_.begin(), end, [&](const expected_dir& e) { return e.dir == dir; }) != end;
}

// Reads the listing of `dir` from `reader` and drops it.
bool cdir_read_ahead::drop_listing(vrdir* reader, const std::string& dir) {
  int32_t code = 0;
  return cdir_read_listing(ctx_, true, reader, dir.c_str(), &code, [](const rdir_chunk&) { return true; }) == 0;
}

int cdir_read_ahead::take(const std::string& dir, vrdir** from) {
  // A directory that was never expected empties the whole queue here, and is then asked for afresh
  // below.
  while (!expected_.empty() && expected_.front().dir != dir) {
    if (asked_ > 0) {
      LOG2(LOG2_VERB, "cdir", "[%s] left out: its listing is dropped", expected_.front().dir.c_str());
      if (!drop_listing(expected_.front().reader, expected_.front().dir)) return -1;
      --asked_;
    }
    expected_.pop_front();
  }
  expected_dir e{dir, nullptr};
  if (!expected_.empty()) {
    e = std::move(expected_.front());
    expected_.pop_front();
    // At 0 the removed entry had not been asked for, so the count must stay.
    if (asked_ > 0) --asked_;
  }
  if (e.reader == nullptr && !ask(&e)) {
    ctx_->stat.open_dir_fail_count += 1;
    return 0;
  }
  *from = e.reader;
  return 1;
}
