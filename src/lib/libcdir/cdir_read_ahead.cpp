// Source listings asked for ahead of the walk: asking in reading order, and
// dropping the answers for directories the walk left out.
#include "libcdir/cdir_read_ahead.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "libcdir/cdir_ctx.h"
#include "libcdir/endpoint_rdir.h"
#include "liblog/log2.h"
#include "librdir/rdir_stream.h"

void cdir_read_ahead::expect(std::string dir) { expected_.push_back(std::move(dir)); }

bool cdir_read_ahead::ask(const std::string& dir) {
  if (vrdir_vozo_cli_rdir_enum(ctx_->src.rdir.get(), dir.c_str()) < 0) {
    LOG2(LOG2_ERR, "cdir", "vrdir_enum_dir [%s] failed", dir.c_str());
    return false;
  }
  return true;
}

void cdir_read_ahead::ask_ahead() {
  if (asked_ > kAhead / 2) return;
  while (asked_ < kAhead && asked_ < expected_.size() && ask(expected_[asked_])) ++asked_;
}

bool cdir_read_ahead::asked(const std::string& dir) const {
  return std::find(expected_.begin(), expected_.begin() + static_cast<std::ptrdiff_t>(asked_), dir) !=
         expected_.begin() + static_cast<std::ptrdiff_t>(asked_);
}

// Reads one listing (both of its queues) and drops it.
bool cdir_read_ahead::drop_listing() {
  cdir_side& side = ctx_->src;
  if (side.rbuf.size() < 2) side.rbuf.resize(ctx_->bs > 2 ? static_cast<size_t>(ctx_->bs) : 65536);
  for (int ends = 0; ends < 2;) {
    const int n = vrdir_read_item_list(side.rdir.get(), side.rbuf.data(), static_cast<uint32_t>(side.rbuf.size()));
    rdir_chunk chunk;
    if (n <= 0 || rdir_stream_parse_chunk(std::string_view(side.rbuf.data(), static_cast<size_t>(n)), &chunk) < 0) {
      LOG2(LOG2_ERR, "cdir", "listing asked for ahead could not be read\n");
      return false;
    }
    if (chunk.ended) ++ends;
  }
  return true;
}

int cdir_read_ahead::take(const std::string& dir) {
  while (!expected_.empty() && expected_.front() != dir) {
    if (asked_ > 0) {
      LOG2(LOG2_VERB, "cdir", "[%s] left out: its listing is dropped", expected_.front().c_str());
      if (!drop_listing()) return -1;
      --asked_;
    }
    expected_.pop_front();
  }
  const bool was_asked = !expected_.empty() && asked_ > 0;
  if (!expected_.empty()) {
    expected_.pop_front();
    if (asked_ > 0) --asked_;
  }
  if (was_asked || ask(dir)) return 1;
  ctx_->stat.open_dir_fail_count += 1;
  return 0;
}
