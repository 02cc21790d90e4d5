// Operator table and comparisons of the rule language.
#include "libpal/qexpr/qexpr_ops.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "libpal/regex/glob.h"
#include "libpal/regex/pl_regex.h"

namespace {

// Translates operator texts to codes and back, and carries out the comparisons on texts, numbers
// and hex byte patterns. A code also says whether case counts; base_code splits that off, so
// qop_text_cmp needs one case per operator and hands the flag to the helpers. Each negated
// operator returns the opposite of its plain form, so input that makes the plain form fail makes
// the negated one hold. The constant table is the only data shared between calls.
struct op_entry {
  const char* text;
  int code;
};

// Lists just the plain codes; caseless twins are reduced by base_code before a lookup. The array
// size must match the number of entries, because a surplus one would have a null text that the
// lookup would read.
constexpr std::array<op_entry, 20> kOps{{
    {"findhex", QOP_FINDHEX},   {"!findhex", QOP_NFINDHEX},       {"==", QOP_EQ},
    {"!=", QOP_NE},             {"<", QOP_LT},                    {">", QOP_GT},
    {"<=", QOP_LE},             {">=", QOP_GE},                   {"find", QOP_FIND},
    {"!find", QOP_NFIND},       {"gfind", QOP_GFIND},             {"!gfind", QOP_NGFIND},
    {"startswith", QOP_STARTSWITH}, {"!startswith", QOP_NSTARTSWITH}, {"endswith", QOP_ENDSWITH},
    {"!endswith", QOP_NENDSWITH}, {"glob", QOP_GLOB},             {"!glob", QOP_NGLOB},
    {"match", QOP_MATCH},       {"!match", QOP_NMATCH},
}};

// Splits a code into its operator and whether it is the caseless twin.
int base_code(int code, bool* ignore_case) {
  *ignore_case = code >= QOP_EQ && (code - QOP_EQ) % 4 >= 2;
  // From QOP_EQ on, codes run in groups of four, with the twins in the last two places: offset 5
  // leaves 1 and is plain, offset 6 leaves 2 and is a twin.
  return *ignore_case ? code - QOP_ICASE : code;
}

// tolower is undefined for negative values other than EOF, so a char is made unsigned first.
unsigned char lower(char c) { return static_cast<unsigned char>(tolower(static_cast<unsigned char>(c))); }

bool same_char(char a, char b, bool ignore_case) { return ignore_case ? lower(a) == lower(b) : a == b; }

// Orders by unsigned bytes, so bytes from 0x80 up sort after ASCII. When one text begins with the
// other, the shorter is less: "abc" < "abcd". Digits get no special care: "9" > "10".
int compare(std::string_view a, std::string_view b, bool ignore_case) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = ignore_case ? lower(a[i]) : static_cast<unsigned char>(a[i]);
    unsigned char y = ignore_case ? lower(b[i]) : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t find_from(std::string_view v, std::string_view r, size_t from, bool ignore_case) {
  if (from > v.size()) return std::string_view::npos;
  auto it = std::search(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), r.begin(), r.end(),
                        [ignore_case](char a, char b) { return same_char(a, b, ignore_case); });
  // An empty r is found at `from` itself, which may be the end of v; without the second test that
  // would be taken for a miss.
  if (it == v.end() && !r.empty()) return std::string_view::npos;
  return static_cast<size_t>(it - v.begin());
}

bool has_prefix(std::string_view v, std::string_view r, bool ignore_case) {
  return v.size() >= r.size() && compare(v.substr(0, r.size()), r, ignore_case) == 0;
}

bool has_suffix(std::string_view v, std::string_view r, bool ignore_case) {
  // The size test comes first because the subtraction would wrap around for an r longer than v.
  return v.size() >= r.size() && compare(v.substr(v.size() - r.size()), r, ignore_case) == 0;
}

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Boyer-Moore-Horspool search of `needle` (not empty) in `hay`.
bool horspool(std::string_view hay, const std::vector<unsigned char>& needle) {
  const size_t m = needle.size();
  if (hay.size() < m) return false;
  std::array<size_t, 256> shift;
  shift.fill(m);
  // The last byte is left out so that no shift is 0 and the search always advances. For 01 02 03
  // the shifts are 2 for 01, 1 for 02 and 3 for any other byte.
  for (size_t i = 0; i + 1 < m; ++i) shift[needle[i]] = m - 1 - i;
  for (size_t pos = 0; pos + m <= hay.size();) {
    size_t j = m;
    while (j > 0 && static_cast<unsigned char>(hay[pos + j - 1]) == needle[j - 1]) --j;
    if (j == 0) return true;
    // The byte under the needle's last position picks the shift, whichever byte caused the
    // mismatch.
    pos += shift[static_cast<unsigned char>(hay[pos + m - 1])];
  }
  return false;
}

// Tries every position, since a byte with an open digit has no single entry in a shift table.
// `bytes` must hold 0 wherever the mask does, or nothing could match.
bool masked_search(std::string_view hay, const std::vector<unsigned char>& bytes,
                   const std::vector<unsigned char>& masks) {
  const size_t m = bytes.size();
  for (size_t pos = 0; pos + m <= hay.size(); ++pos) {
    size_t j = 0;
    while (j < m && (static_cast<unsigned char>(hay[pos + j]) & masks[j]) == bytes[j]) ++j;
    if (j == m) return true;
  }
  return false;
}

}  // namespace

int qop_from_text(std::string_view text) {
  for (const op_entry& e : kOps) {
    if (text == e.text) return e.code;
  }
  return -1;
}

const char* qop_text(int code) {
  bool twin;
  int base = base_code(code, &twin);
  for (const op_entry& e : kOps) {
    if (e.code == base) return e.text;
  }
  return "";
}

bool qop_is_match(int code) {
  bool twin;
  int base = base_code(code, &twin);
  return base == QOP_MATCH || base == QOP_NMATCH;
}

bool qop_find_hex(std::string_view hay, std::string_view hex) {
  // A malformed pattern, of odd length or with a character that is neither a hex digit nor '?', is
  // never found, so "!findhex" holds for it.
  if (hex.size() % 2 != 0) return false;
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> masks;
  bool wild = false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned char b = 0;
    unsigned char mask = 0;
    // Each round shifts in one digit; '?' leaves zero bits in both values. "4?" becomes byte 40
    // with mask F0 and matches 40 to 4F.
    for (size_t k = 0; k < 2; ++k) {
      b = static_cast<unsigned char>(b << 4);
      mask = static_cast<unsigned char>(mask << 4);
      if (hex[i + k] == '?') {
        wild = true;
        continue;
      }
      int d = hex_digit(hex[i + k]);
      if (d < 0) return false;
      b = static_cast<unsigned char>(b | d);
      mask = static_cast<unsigned char>(mask | 0x0F);
    }
    bytes.push_back(b);
    masks.push_back(mask);
  }
  // An empty pattern is found in any text; horspool must not be given one.
  if (bytes.empty()) return true;
  return wild ? masked_search(hay, bytes, masks) : horspool(hay, bytes);
}

// Whole word means no letter, digit or underscore on either side. For "cat" in "concat cat", the
// hit at 3 follows 'n' and is passed over; the one at 7 follows a space, ends the text and counts.
// With an empty r, `from` finally exceeds the length and find_from ends the loop.
bool qop_gfind(std::string_view v, std::string_view r, bool ignore_case) {
  for (size_t from = 0;;) {
    size_t pos = find_from(v, r, from, ignore_case);
    if (pos == std::string_view::npos) return false;
    size_t end = pos + r.size();
    bool clear_before = pos == 0 || !is_word_char(v[pos - 1]);
    bool clear_after = end >= v.size() || !is_word_char(v[end]);
    if (clear_before && clear_after) return true;
    from = pos + 1;  // inside a word: go on after its first character
  }
}

bool qop_text_cmp(int code, std::string_view v, std::string_view r, const pl_regex* re) {
  bool ic;
  switch (base_code(code, &ic)) {
    case QOP_FINDHEX:
      return qop_find_hex(v, r);
    case QOP_NFINDHEX:
      return !qop_find_hex(v, r);
    case QOP_EQ:
      return compare(v, r, ic) == 0;
    case QOP_NE:
      return compare(v, r, ic) != 0;
    case QOP_LT:
      return compare(v, r, ic) < 0;
    case QOP_GT:
      return compare(v, r, ic) > 0;
    case QOP_LE:
      return compare(v, r, ic) <= 0;
    case QOP_GE:
      return compare(v, r, ic) >= 0;
    case QOP_FIND:
      return find_from(v, r, 0, ic) != std::string_view::npos;
    case QOP_NFIND:
      return find_from(v, r, 0, ic) == std::string_view::npos;
    case QOP_GFIND:
      return qop_gfind(v, r, ic);
    case QOP_NGFIND:
      return !qop_gfind(v, r, ic);
    case QOP_STARTSWITH:
      return has_prefix(v, r, ic);
    case QOP_NSTARTSWITH:
      return !has_prefix(v, r, ic);
    case QOP_ENDSWITH:
      return has_suffix(v, r, ic);
    case QOP_NENDSWITH:
      return !has_suffix(v, r, ic);
    case QOP_GLOB:
      // Copied because a string_view need not end in NUL, which the C-string argument requires; a
      // NUL inside the value cuts it short there.
      return pl_glob_match_list(std::string(v).c_str(), std::string(r).c_str(), ic);
    case QOP_NGLOB:
      return !pl_glob_match_list(std::string(v).c_str(), std::string(r).c_str(), ic);
    case QOP_MATCH:
      return re != nullptr && re->search(std::string(v).c_str());
    case QOP_NMATCH:
      // A null re, as left by a pattern that did not compile, counts as no match.
      return re == nullptr || !re->search(std::string(v).c_str());
    default:
      return false;
  }
}

// Knows the plain codes only, as case means nothing for numbers; a caseless twin would reach the
// default and give false. Both sides are unsigned.
bool qop_num_cmp(int code, uint64_t v, uint64_t r) {
  switch (code) {
    case QOP_EQ:
      return v == r;
    case QOP_NE:
      return v != r;
    case QOP_LT:
      return v < r;
    case QOP_GT:
      return v > r;
    case QOP_LE:
      return v <= r;
    case QOP_GE:
      return v >= r;
    default:
      return false;
  }
}
