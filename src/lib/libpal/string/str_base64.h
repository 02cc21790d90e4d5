// Base64 in two alphabets: the standard one ("+/", padded with '=') and the
// URL variant ("-_", padded with ','). The decoder accepts both at once.
//
// Stateless; any thread.
#pragma once
#include <cstddef>

// Output size needed to encode `n` bytes: 4 characters per started group of
// three bytes, plus the terminating NUL.
#define PL_BASE64_ENCODE_LEN(n) ((((n) + 2) / 3) * 4 + 1)

// Encodes `in_len` bytes of `in` into `out` (NUL-terminated) with the
// standard alphabet. Returns the encoded length (without the NUL), or -1
// when an argument is null, in_len is 0x3FFFFFFF or more, or `out_size` is
// below PL_BASE64_ENCODE_LEN(in_len) (logged as a chk_assert).
int str_base64_encode(const void* in, size_t in_len, char* out, size_t out_size);

// The same with the URL alphabet and ',' padding.
int str_base64_encode_url(const void* in, size_t in_len, char* out, size_t out_size);

// Decodes the C string `in` (either alphabet) into `out`. Decoding stops at
// the end of the text, at '=' or at ','. Returns the number of bytes
// decoded; a NUL is appended when there is room for it, but it is not
// counted. -1 for a character outside both alphabets (logged "invalid
// chr=0x%x [%c]") or when `out_size` is too small.
int str_base64_decode(const char* in, void* out, size_t out_size);
