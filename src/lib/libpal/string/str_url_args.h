// Percent-escaping of URL arguments (query keys and values).
//
// Escaping writes "%XX" (upper-case hex) for the bytes 0x00-0x1F, 0x7F,
// 0x80-0xFF and for ' ', '#', '%', '&', '+', ';', '=', '?'; every other byte
// stands as it is. Unescaping turns "%" and two hex digits (either case) into
// that byte and copies everything else ('+' stays '+'); a '%' followed by a
// non-hex character is dropped (the character is kept); a '%' with one hex
// digit followed by another character is dropped together with both.
//
// Stateless; any thread.
#pragma once
#include <cstddef>

// Writes the escaped form of the C string `src` into `out` (NUL-terminated).
// Returns 0, or -1 (with a chk_assert log line "rlen<=bsize") when the
// result with its NUL does not fit in `out_size`.
int str_escape_url_args(const char* src, char* out, size_t out_size);

// Writes the unescaped form of `src` into `out` (NUL-terminated). Returns 0,
// or -1 (chk_assert "len<=bsize") when `src` with its NUL is longer than
// `out_size`.
int str_unescape_url_args(const char* src, char* out, size_t out_size);
