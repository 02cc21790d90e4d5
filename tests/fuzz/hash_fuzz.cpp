// The readers of the server's hash replies on arbitrary input: two digest
// lists (as the two sides of a block sync would send them) are parsed and
// compared over a block whose length and hash-block size come from the
// input, and the number-list and hex readers of the hash state text take
// the same bytes. Parsed digests are non-empty lower-case hex, a
// comparison never reaches past the block, its ranges lie within what was
// compared, equal and differing bytes add up to it, and the number lists
// read back what their writer wrote.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "libcdir/cdir_bsync_range.h"
#include "libpal/hash/hash_text.h"

namespace {

void check_list(std::string_view text, std::vector<std::string>* out) {
  const int n = cdir_bsync_parse_list(text, out);
  FUZZ_CHECK(n == -1 || n == static_cast<int>(out->size()));
  if (n < 0) FUZZ_CHECK(out->empty());
  for (const std::string& d : *out) {
    FUZZ_CHECK(!d.empty() && d.find_first_not_of("0123456789abcdef") == std::string::npos);
    FUZZ_CHECK(text.find(d) != std::string_view::npos);
  }
}

void check_diff(const std::vector<std::string>& src, const std::vector<std::string>& dst, int64_t length,
                int32_t block) {
  cdir_range_list list;
  int64_t equal = -1, compared = -1;
  if (cdir_bsync_diff(src, dst, length, block, &list, &equal, &compared) != 0) return;
  list.close();
  FUZZ_CHECK(compared >= 0 && compared <= length && equal >= 0 && equal <= compared);
  FUZZ_CHECK(equal + list.total() == compared);
  int64_t prev = -1;
  for (const cdir_range& r : list.ranges()) {
    FUZZ_CHECK(r.off >= 0 && r.len > 0 && r.off + static_cast<int64_t>(r.len) <= compared);
    FUZZ_CHECK(r.len >= prev);  // ordered by length
    prev = r.len;
  }
}

void check_state_readers(std::string_view text) {
  for (size_t count : {size_t{1}, size_t{4}}) {
    const std::optional<std::vector<uint64_t>> v = hash_text_get_list(text, count, 0xffffffffu);
    if (!v) continue;
    FUZZ_CHECK(v->size() == count);
    std::string again;
    hash_text_put_list(again, v->data(), v->size());
    FUZZ_CHECK(hash_text_get_list(again, count, 0xffffffffu) == v);
  }
  uint8_t bytes[32];
  const size_t len = std::min(text.size() / 2, sizeof bytes);
  if (hash_text_get_hex(text, bytes, len)) {
    std::string again;
    hash_text_put_hex(again, bytes, len);
    uint8_t back[32];
    FUZZ_CHECK(hash_text_get_hex(again, back, len) && std::memcmp(back, bytes, len) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  if (size < 8) return 0;
  // The block length (up to 64 MiB) and the hash-block size (1 to 1 MiB).
  const int64_t length = ((int64_t{data[0]} << 16) | (data[1] << 8) | data[2]) * 4 + data[3] % 4;
  const int32_t block = 1 + static_cast<int32_t>(((data[4] << 16) | (data[5] << 8) | data[6]) % (1 << 20));
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::string_view a = fuzz_take(rest, '\0');
  const std::string_view b = fuzz_take(rest, '\0');

  std::vector<std::string> src, dst;
  check_list(a, &src);
  check_list(b, &dst);
  check_diff(src, dst, length, block);
  check_diff(src, src, length, block);
  check_state_readers(a);
  check_state_readers(b);
  return 0;
}
