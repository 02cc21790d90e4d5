// Short human forms of sizes, counts, rates and durations, and the reader of
// sizes with unit suffixes ("4k", "1.5M", "10KB").
//
// All functions are stateless and may be called from any thread, except
// str_size_text, whose result lives in a per-thread static buffer that the
// next call on the same thread overwrites.
#pragma once
#include <cstddef>
#include <cstdint>

// Reads a decimal number (a fraction is allowed) followed by up to three
// unit letters, each multiplying it: "c" 1, "w" 2, "b" 512, "kB"/"kD"/"KB"/
// "KD" 1000, "k"/"K" 1024, "MB"/"MD" 10^6, "M" 2^20, "GB"/"GD" 10^9, "G" 2^30,
// "TB" 10^12, "T" 2^40, "PB" 10^15, "P" 2^50 (case-sensitive, first match of
// that order from the left, again and again: "Mb" is 2^20 * 512). Returns the
// value truncated to an integer; 0 for a null text, a text that begins with
// white space, '+' or '-', a number that cannot be read, unit letters that
// match no unit, or a value that does not fit 64 bits.
uint64_t str_size_parse(const char* text);

// Size text: "0" for 0; with a non-zero `divisor` the value divided by it
// (rounded to nearest) as "%lld"; otherwise the value as "%lld" below 1024,
// else one decimal and a unit letter in steps of 1024 ("1536" -> "1.5K",
// "1048575" -> "1024.0K"). The text lives in a per-thread 21-byte buffer,
// valid until the next call on the same thread.
const char* str_size_text(int64_t bytes, int64_t divisor);

// Duration text of `seconds`: "D_HH:MM:SS.mmm" with days, "HH:MM:SS.mmm"
// with hours, else "MM:SS.mmm"; a negative value gives "00:00". Writes into
// `buf` of `len` bytes (cut to fit) and returns `buf`.
char* str_duration(char* buf, size_t len, double seconds);

// Byte-rate text: "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" above 2^30, 2^20,
// 2^10 bytes per second, else "%0.0fB/S". Returns `buf`.
char* str_rate(char* buf, size_t len, double bytes_per_second);

// Count text: "%0.2f Y" from 10^8 (divided by 10^8), "%0.2f W" from 10^4,
// "%0.2f Q" from 1000, else "%d B". Returns `buf`.
char* str_count(int64_t n, char* buf, size_t len);
