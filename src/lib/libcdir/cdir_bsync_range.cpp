// Range list, digest-list parser and per-block comparison of the block sync.
#include "libcdir/cdir_bsync_range.h"

#include <algorithm>

void cdir_range_list::clear() {
  list_.clear();
  has_pending_ = false;
}

void cdir_range_list::add(int32_t off, int32_t len) {
  // With blocks of 4096 differing at 0, 4096 and 8192, the second joins to give {0, 8192}; the
  // third is shorter than that pending range, so it starts {8192, 4096}.
  if (has_pending_ && pending_.len == len && off == pending_.off + len) {
    pending_.len += len;
    return;
  }
  if (has_pending_) list_.push_back(pending_);
  pending_ = cdir_range{off, len};
  has_pending_ = true;
}

void cdir_range_list::close() {
  if (has_pending_) list_.push_back(pending_);
  has_pending_ = false;
  // Offset order ends here: {0, 8192} and {8192, 4096} come out with the latter first.
  std::stable_sort(list_.begin(), list_.end(),
                   [](const cdir_range& a, const cdir_range& b) { return a.len < b.len; });
}

int64_t cdir_range_list::total() const {
  int64_t sum = 0;
  for (const cdir_range& r : list_) sum += r.len;
  return sum;
}

int cdir_bsync_parse_list(std::string_view text, std::vector<std::string>* out) {
  const size_t eol = text.find('\n');
  // Cut before the search for the space, so that one on a later line cannot pass as the separator.
  if (eol != std::string_view::npos) text = text.substr(0, eol);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp == 0) return -1;
  std::string_view value = text.substr(sp + 1);
  if (value.empty()) return 0;
  const size_t first = out->size();
  for (;;) {
    const size_t bar = value.find('|');
    // With no bar left this takes the whole rest; a trailing bar leaves an empty item, which fails
    // the list.
    const std::string_view item = value.substr(0, bar);
    const bool hex = !item.empty() && std::all_of(item.begin(), item.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) {
      // Drops only what this call appended; earlier entries stay.
      out->resize(first);
      return -1;
    }
    out->emplace_back(item);
    if (bar == std::string_view::npos) break;
    value.remove_prefix(bar + 1);
  }
  return static_cast<int>(out->size() - first);
}

int cdir_bsync_diff(const std::vector<std::string>& src, const std::vector<std::string>& dst, int64_t length,
                    int32_t block_size, cdir_range_list* list, int64_t* equal, int64_t* compared) {
  list->clear();
  *equal = 0;
  *compared = 0;
  const size_t n = std::min(src.size(), dst.size());
  // Rounded up, so `block_size` must not be 0: 10000 bytes in blocks of 4096 give 3, the last of
  // 1808.
  const int64_t blocks = (length + block_size - 1) / block_size;
  if (static_cast<int64_t>(n) > blocks) return -1;
  int64_t off = 0;
  for (size_t i = 0; i < n && off < length; ++i) {
    const int32_t len = static_cast<int32_t>(std::min<int64_t>(block_size, length - off));
    if (src[i] == dst[i])
      *equal += len;
    else
      list->add(static_cast<int32_t>(off), len);
    off += len;
  }
  *compared = off;
  // The last differing range is still pending, so ranges() and total() lack it until close().
  return 0;
}
