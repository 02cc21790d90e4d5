// Reading attributes: the policy-driven parser `cli_blobmsg_parse` shared by
// the client and the daemon, and accessors for the attributes it finds.
//
// The parser trusts nothing: every header, name and length read from the
// body is checked against the bytes that are really there before use, and
// a malformed body is refused with a message that names the field. Found
// attributes point into the caller's body, which must outlive them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/err/verr.h"
#include "libqvsd/blob_format.h"

// An attribute inside a body (its first byte is the header word).
struct blob_attr {
  uint8_t head[4];
};

// One expected attribute: its name and type (0 accepts any type).
struct blobmsg_policy {
  const char* name;
  uint32_t type;
};

// Parses the root table `body` (`len` bytes, starting with the root header)
// against `policy`: tb[i] gets the first well-formed attribute with name
// and type of policy[i], or null. policy[0] and policy[1] must be "errno"
// (int32) and "errno_str" (string) and must both be present; when errno is
// 0 every other entry must be present too. 0, or -1 with the reason in
// `why` (when given) and a log line.
int cli_blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body, int len,
                      errp* why = nullptr);

// Parses without the answer convention: tb[i] is filled when found, nothing
// is required. The daemon reads requests with this. 0 or -1 (malformed).
int blobmsg_parse_any(const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body, int len,
                      errp* why = nullptr);

// Checks that `body` is one well-formed root table (every nested attribute
// included). 0 or -1 with the reason.
int blobmsg_check(const void* body, int len, errp* why = nullptr);

// Accessors. Valid only on attributes handed out by the parser, which has
// checked their sizes.
uint32_t blob_attr_type(const blob_attr* a);
size_t blob_attr_len(const blob_attr* a);  // header included, padding excluded
std::string blobmsg_name(const blob_attr* a);
const uint8_t* blobmsg_data(const blob_attr* a);  // the value
size_t blobmsg_data_len(const blob_attr* a);
const char* blobmsg_get_string(const blob_attr* a);  // zero-terminated
int64_t blobmsg_get_i64(const blob_attr* a);
int32_t blobmsg_get_i32(const blob_attr* a);
int16_t blobmsg_get_i16(const blob_attr* a);
int8_t blobmsg_get_i8(const blob_attr* a);
