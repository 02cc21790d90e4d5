// Small text helpers of the hash formats: lists of hexadecimal numbers
// without leading zeros joined by ",", and lower-case hexadecimal bytes.
// Pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends `values` as "a,b,c" (lower-case hexadecimal, "0" for zero).
void hash_text_put_list(std::string& out, const uint64_t* values, size_t count);
// Parses a list written by hash_text_put_list; nothing when an item is empty,
// not hexadecimal, above `max`, or when the count differs from `count`.
std::optional<std::vector<uint64_t>> hash_text_get_list(std::string_view text, size_t count,
                                                       uint64_t max);
// Appends 2 lower-case hexadecimal digits per byte.
void hash_text_put_hex(std::string& out, const uint8_t* data, size_t len);
// Parses exactly `len` bytes written by hash_text_put_hex; false when malformed.
bool hash_text_get_hex(std::string_view text, uint8_t* data, size_t len);
