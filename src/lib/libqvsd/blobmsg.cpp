// The attribute parser. Each attribute is located by `read_attr`, which
// checks the header length and the name block against the bytes available
// before anything else looks at it; values are checked by `check_value`.
#include "libqvsd/blobmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "sdcli";

// One attribute located inside [p, p+avail).
struct attr_view {
  const uint8_t* p = nullptr;
  uint32_t type = 0;
  size_t len = 0;     // header included, padding excluded
  // The step to the next attribute; it can exceed the bytes left by up to three when the final
  // padding is absent.
  size_t padded = 0;  // len rounded up to 4
  // Points into the body; empty for an unnamed attribute.
  std::string_view name;
  size_t value_at = 0;  // offset of the value from p
};

// Returns -1 so that a check can report and fail in one statement. The reason is logged even when
// `why` is null, and is cut to 255 characters.
__attribute__((format(printf, 2, 3))) int refuse(errp* why, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (why != nullptr) ERRP_SET(why, VERR_PARSE_ERROR, "%s", text);
  LOG2(LOG2_VERB, kTag, "blobmsg: %s\n", text);
  return -1;
}

std::string label(std::string_view name) { return name.empty() ? std::string("(unnamed)") : std::string(name); }

// Reads the attribute header at p with `avail` bytes left in the enclosing
// table. A padded length may exceed avail only by the padding of the last
// attribute of a message.
int read_attr(const uint8_t* p, size_t avail, attr_view* out, errp* why) {
  // The checks run in order, each making the next read possible: four bytes for the header, then
  // the length against `avail`, then the name block against the length.
  if (avail < BLOB_HEAD_LEN) return refuse(why, "attribute header needs 4 bytes, %zu left", avail);
  uint32_t h = blob_get_be32(p);
  out->p = p;
  out->type = (h & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
  out->len = h & BLOB_ATTR_LEN_MASK;
  out->padded = blob_pad4(out->len);
  out->name = {};
  out->value_at = BLOB_HEAD_LEN;
  if (out->len < BLOB_HEAD_LEN)
    return refuse(why, "attribute length %zu is below the header size 4", out->len);
  // Compares the unpadded length, so a last attribute of 13 bytes is accepted with 13 left
  // although its padded size is 16.
  if (out->len > avail)
    return refuse(why, "attribute length %zu runs past the body (%zu bytes left)", out->len, avail);
  if ((h & BLOB_ATTR_EXTENDED) == 0) return 0;
  // Header, two name-length bytes and a terminator are the least a named attribute needs; without
  // this test p[4] and p[5] could lie outside it.
  if (out->len < BLOB_HEAD_LEN + 3)
    return refuse(why, "attribute name: attribute of %zu bytes has no room for a name", out->len);
  size_t nlen = (size_t{p[4]} << 8) | p[5];
  size_t block = blob_pad4(2 + nlen + 1);
  // For a name of 5 bytes the block is pad4(8) = 8, so the attribute needs at least 12 bytes.
  // Passing this also puts the terminator at p[6 + nlen] inside the attribute.
  if (BLOB_HEAD_LEN + block > out->len)
    return refuse(why, "attribute name length %zu runs past the attribute (%zu bytes)", nlen, out->len);
  if (p[6 + nlen] != 0) return refuse(why, "attribute name of length %zu is not terminated", nlen);
  out->name = std::string_view(reinterpret_cast<const char*>(p + 6), nlen);
  // With no zero inside, the name has the same length as a C string as it has in the view, which
  // the strlen comparison in parse_policy relies on.
  if (std::memchr(p + 6, 0, nlen) != nullptr)
    return refuse(why, "attribute name of length %zu holds a zero byte", nlen);
  out->value_at = BLOB_HEAD_LEN + block;
  return 0;
}

// Declared early because check_value and check_table call each other; the depth limit in
// check_value bounds that recursion.
int check_table(const uint8_t* p, size_t len, int depth, errp* why);

// Whether the value of `a` is well formed for its type.
int check_value(const attr_view& a, int depth, errp* why) {
  const uint8_t* v = a.p + a.value_at;
  // Cannot wrap below zero: read_attr has made sure that value_at is at most len.
  size_t vlen = a.len - a.value_at;
  size_t want = 0;
  switch (a.type) {
    case BLOB_ATTR_STRING:
      // Only the last byte is tested, so a string may hold earlier zeros and then read shorter
      // through blobmsg_get_string than its data length suggests.
      if (vlen == 0 || v[vlen - 1] != 0)
        return refuse(why, "attribute '%s': string of %zu bytes is not terminated", label(a.name).c_str(), vlen);
      return 0;
    case BLOB_ATTR_INT64: want = 8; break;
    case BLOB_ATTR_INT32: want = 4; break;
    case BLOB_ATTR_INT16: want = 2; break;
    case BLOB_ATTR_INT8: want = 1; break;
    case BLOB_ATTR_TABLE:
    case BLOB_ATTR_ARRAY:
      // `depth` is the level of the enclosing table, with the root at 1. A table inside level 7
      // becomes level 8 and passes; one inside level 8 is refused.
      if (depth + 1 > BLOB_MAX_DEPTH)
        return refuse(why, "attribute '%s': nesting depth %d exceeds %d", label(a.name).c_str(), depth + 1, BLOB_MAX_DEPTH);
      return check_table(v, vlen, depth + 1, why);
    default:
      return 0;  // binary and unknown types: any bytes
  }
  // The size must match exactly, because the integer accessors read a fixed number of bytes
  // without looking at the length.
  if (vlen != want)
    return refuse(why, "attribute '%s': integer of %zu bytes, expected %zu", label(a.name).c_str(), vlen, want);
  return 0;
}

// Checks every attribute of a nested table or array (the content only).
int check_table(const uint8_t* p, size_t len, int depth, errp* why) {
  size_t off = 0;
  while (off < len) {
    attr_view a;
    if (read_attr(p + off, len - off, &a, why) != 0) return -1;
    if (check_value(a, depth, why) != 0) return -1;
    // Each step is at least 4 bytes, since shorter lengths are refused, so the loop ends. A
    // missing final padding may carry `off` past `len`, which the loop condition handles before
    // `len - off` is computed again.
    off += a.padded;
  }
  return 0;
}

// Reads and checks the root header: the content of the root table.
int root_content(const void* body, int len, const uint8_t** content, size_t* clen, errp* why) {
  // The comparison is made as int so that a negative length is caught here, before the cast to
  // size_t would turn it into a huge one.
  if (body == nullptr || len < static_cast<int>(BLOB_HEAD_LEN))
    return refuse(why, "body length %d is shorter than 4 bytes", len);
  attr_view root;
  if (read_attr(static_cast<const uint8_t*>(body), static_cast<size_t>(len), &root, why) != 0) return -1;
  if (root.type != BLOB_ATTR_TABLE)
    return refuse(why, "root attribute has type %u, expected a table", root.type);
  *content = root.p + root.value_at;
  *clen = root.len - root.value_at;
  return 0;
}

int parse_policy(const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body, int len,
                 errp* why) {
  // Cleared before any check, so an entry is either null or found in this body. After a later
  // failure some entries may already be set; use them only when 0 is returned.
  for (int i = 0; i < count; ++i) tb[i] = nullptr;
  const uint8_t* p = nullptr;
  size_t clen = 0;
  if (root_content(body, len, &p, &clen, why) != 0) return -1;
  size_t off = 0;
  while (off < clen) {
    attr_view a;
    if (read_attr(p + off, clen - off, &a, why) != 0) return -1;
    // Every attribute is checked, matched or not: a body is accepted
    // whole or refused whole.
    if (check_value(a, 1, why) != 0) return -1;
    for (int i = 0; i < count; ++i) {
      const blobmsg_policy& pol = policy[i];
      // An attribute with the right name but another type does not match, so an "errno" sent as
      // int64 leaves its entry null and cli_blobmsg_parse reports it as missing.
      if ((pol.type != 0 && pol.type != a.type) || std::strlen(pol.name) != a.name.size()) continue;
      // The null test makes the first of several duplicates win. The entry is a pointer into the
      // body, not a copy.
      if (tb[i] == nullptr && a.name == pol.name) tb[i] = reinterpret_cast<const blob_attr*>(a.p);
    }
    off += a.padded;
  }
  return 0;
}

}  // namespace

int blobmsg_parse_any(const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body, int len,
                      errp* why) {
  return parse_policy(policy, count, tb, body, len, why);
}

// Works in two stages on top of parse_policy: the first two entries are required in any answer,
// the rest only when errno is 0.
int cli_blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body, int len,
                      errp* why) {
  if (parse_policy(policy, count, tb, body, len, why) != 0) return -1;
  errp tmp;
  errp* e = why != nullptr ? why : &tmp;
  for (int i = 0; i < 2 && i < count; ++i) {
    if (tb[i] == nullptr) {
      LOG2(LOG2_VERB, kTag, "ba[%d]=NULL error\n", i);
      ERRP_SET(e, VERR_PARSE_ERROR, "attribute '%s' missing", policy[i].name);
      return -1;
    }
  }
  // On a non-zero errno this returns 0 with later entries possibly null, so callers must look at
  // errno before using them. Reading it as int32 relies on policy[0] having that type.
  if (count >= 1 && blobmsg_get_i32(tb[0]) != 0) return 0;
  for (int i = 2; i < count; ++i) {
    if (tb[i] == nullptr) {
      LOG2(LOG2_ERR, kTag, "ba[%d]=NULL error\n", i);
      ERRP_SET(e, VERR_PARSE_ERROR, "attribute '%s' missing", policy[i].name);
      return -1;
    }
  }
  return 0;
}

int blobmsg_check(const void* body, int len, errp* why) {
  const uint8_t* p = nullptr;
  size_t clen = 0;
  if (root_content(body, len, &p, &clen, why) != 0) return -1;
  // Starts at depth 1, as parse_policy does, so both accept the same nesting.
  return check_table(p, clen, 1, why);
}

uint32_t blob_attr_type(const blob_attr* a) { return (blob_get_be32(a->head) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT; }
size_t blob_attr_len(const blob_attr* a) { return blob_get_be32(a->head) & BLOB_ATTR_LEN_MASK; }

// Works out the same offset as read_attr but without bounds checks: for the name "errno" it is 4 +
// pad4(8) = 12.
static size_t value_at(const blob_attr* a) {
  if ((blob_get_be32(a->head) & BLOB_ATTR_EXTENDED) == 0) return BLOB_HEAD_LEN;
  const uint8_t* p = a->head;
  return BLOB_HEAD_LEN + blob_pad4(2 + ((size_t{p[4]} << 8) | p[5]) + 1);
}

std::string blobmsg_name(const blob_attr* a) {
  if ((blob_get_be32(a->head) & BLOB_ATTR_EXTENDED) == 0) return {};
  const uint8_t* p = a->head;
  return std::string(reinterpret_cast<const char*>(p + 6), (size_t{p[4]} << 8) | p[5]);
}
const uint8_t* blobmsg_data(const blob_attr* a) { return a->head + value_at(a); }
// Leaves out the padding, but for a string counts the terminating zero.
size_t blobmsg_data_len(const blob_attr* a) { return blob_attr_len(a) - value_at(a); }
const char* blobmsg_get_string(const blob_attr* a) { return reinterpret_cast<const char*>(blobmsg_data(a)); }

// Reads `size` bytes whatever the attribute's type, so the caller must know the type, from the
// policy or blob_attr_type.
static uint64_t get_be(const blob_attr* a, size_t size) {
  const uint8_t* p = blobmsg_data(a);
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}
int64_t blobmsg_get_i64(const blob_attr* a) { return static_cast<int64_t>(get_be(a, 8)); }
int32_t blobmsg_get_i32(const blob_attr* a) { return static_cast<int32_t>(get_be(a, 4)); }
// The narrowing cast restores the sign: bytes ff fe give 0xfffe, which becomes -2.
int16_t blobmsg_get_i16(const blob_attr* a) { return static_cast<int16_t>(get_be(a, 2)); }
int8_t blobmsg_get_i8(const blob_attr* a) { return static_cast<int8_t>(get_be(a, 1)); }
