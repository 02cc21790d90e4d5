// Pure pieces of the block-level sync: the list of differing ranges of one
// big block with its merge rule, the parser of a per-block digest list
// ("pxxh3 <hex>|<hex>|..."), and the per-block comparison of two such lists
// that fills the range list. No I/O, no engine state: callers own every
// object and use it from one thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A range of one big block: offset relative to the block, length.
struct cdir_range {
  int32_t off = 0;
  int32_t len = 0;
  bool operator==(const cdir_range&) const = default;
};

// Ranges of one big block that must be moved from the source to the
// destination. Ranges are added in ascending offset order; one range stays
// pending so that a neighbour can join it:
//   - a new range joins the pending one when it starts where the pending
//     one ends and has the same length (the pending range then grows by the
//     new length); with equal hash blocks a run of differing blocks is thus
//     joined two blocks at a time;
//   - otherwise the pending range goes into the list and the new one
//     becomes pending.
// Ranges that do not touch are never joined. `close` appends the pending
// range and orders the list by length, ascending (ties in offset order).
class cdir_range_list {
 public:
  void clear();
  void add(int32_t off, int32_t len);
  void close();
  // The closed list (ranges added after `close` show only after the next).
  const std::vector<cdir_range>& ranges() const { return list_; }
  // Sum of the lengths in the closed list.
  int64_t total() const;

 private:
  std::vector<cdir_range> list_;
  cdir_range pending_;
  bool has_pending_ = false;
};

// Parses a per-block digest list: lines "<name> <hex>|<hex>|..." of which
// the first is taken (a list of one algorithm); an empty value gives no
// entries. Appends the digests, in block order, to `out`. The number of
// entries appended, or -1 when the text has no "<name> " prefix or an entry
// is empty or not lower-case hexadecimal.
int cdir_bsync_parse_list(std::string_view text, std::vector<std::string>* out);

// Compares the per-block digests of one big block of `length` bytes cut into
// hash blocks of `block_size` (the last one may be shorter). The first
// min(src.size(), dst.size()) blocks are compared while bytes of the block
// remain; differing blocks are added to `list` (cleared first, not closed).
// `*equal` receives the bytes of equal blocks, `*compared` the bytes of all
// compared blocks (a prefix of the big block). 0, or -1 when the shorter
// list still holds more entries than the block has hash blocks (nothing
// compared).
int cdir_bsync_diff(const std::vector<std::string>& src, const std::vector<std::string>& dst, int64_t length,
                    int32_t block_size, cdir_range_list* list, int64_t* equal, int64_t* compared);
