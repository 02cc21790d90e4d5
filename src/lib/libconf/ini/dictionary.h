// The string-keyed dictionary of the INI back-end: a table of slots, each
// holding a key, an optional value, a comment text (the comment and blank
// lines that stood before the entry in the file) and the key's hash.
//
// A section is an entry whose key is the section name (no tab) and whose
// value is absent; a setting is stored under "section<TAB>key". A new entry
// takes the first free slot at or after the current entry count (wrapping to
// 0), so without deletions slot order is insertion order. The table starts
// with at least 128 slots and doubles when full. Lookups compare the hash,
// then the whole key, case-sensitively.
//
// Threads: no lock; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one-at-a-time hash of a key (32-bit).
uint32_t ini_dict_hash(std::string_view key);

class ini_dict {
 public:
  struct entry {
    std::string key;
    std::optional<std::string> value;
    std::string comment;  // empty when none
    uint32_t hash = 0;
  };

  explicit ini_dict(size_t capacity = 128);

  size_t count() const { return count_; }
  size_t capacity() const { return slots_.size(); }
  // The slot of `key`, or -1.
  ptrdiff_t find(std::string_view key) const;
  // The entry of a slot, or null when the slot is free.
  const entry* slot(size_t i) const;
  // Sets (creating when needed) the value of `key`; an existing entry keeps
  // its comment. Returns the slot.
  size_t set(std::string_view key, std::optional<std::string_view> value);
  // Replaces the comment of an existing entry; false when `key` is missing.
  bool set_comment(std::string_view key, std::string_view comment);
  // Renames the entry in slot `i` (its slot, value and comment stay).
  void rename(size_t i, std::string_view new_key);
  // Frees the slot of `key`; false when missing.
  bool unset(std::string_view key);

  // Comment and blank lines after the last entry.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }

  // The debug dump: "%20s\t[%s]\n" per entry ("UNDEF" for no value), or
  // "empty dictionary\n".
  void dump(FILE* out) const;

 private:
  std::vector<std::optional<entry>> slots_;
  size_t count_ = 0;
  std::string trailing_;
};
