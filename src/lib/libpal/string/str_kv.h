// Splitting of "key=value&key=value" texts and bounded copies cut at a
// separator.
//
// Stateless; any thread.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>

// Splits `text` at any of the characters of `item_seps` (empty items are
// skipped); in each item the key is the text before the first character of
// `kv_seps` and the value the text after it, up to the next such character
// or the end of the item. Keys and values are limited to 4095 characters;
// an item that is longer, or has no key-value separator, ends the splitting
// with the log line "str_get_key_and_val [%s] failed\n" (the pairs before it
// are kept). With `unescape` set each value is C-unescaped (str_unescape).
// A later pair with the same key replaces the earlier one.
// Returns the map (the caller owns it), or nullopt for a null or empty text.
std::optional<std::map<std::string, std::string>> str_get_key_val_map(const char* text, const char* item_seps,
                                                                       const char* kv_seps, bool unescape);

// Copies at most blen - 1 characters of `src` into `buf` and cuts the copy
// at the last occurrence of `sep_char` (the separator itself is removed;
// without one the copy stays whole). Returns the length of the result, or
// -1 when `buf` is null or `blen` is 0.
int str_get_sep_max_substr_buf(const char* src, char sep_char, char* buf, size_t blen);
