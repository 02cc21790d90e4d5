// The INI dictionary: slot table with hash-then-key lookup.
#include "libconf/ini/dictionary.h"

#include <algorithm>

// Keeps entries in a flat slot vector that find scans from slot 0, so the hash only spares string
// comparisons. The setters and unset look the key up through find first, which keeps keys unique,
// while rename takes a slot number and leaves uniqueness to its caller. An entry's hash has to be
// recomputed whenever its key changes, or find no longer sees it.
uint32_t ini_dict_hash(std::string_view key) {
  uint32_t hash = 0;
  for (unsigned char c : key) {
    hash += c;
    hash += hash << 10;
    hash ^= hash >> 6;
  }
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  return hash;
}

ini_dict::ini_dict(size_t capacity) : slots_(std::max<size_t>(capacity, 128)) {}

ptrdiff_t ini_dict::find(std::string_view key) const {
  uint32_t hash = ini_dict_hash(key);
  for (size_t i = 0; i < slots_.size(); ++i) {
    const auto& s = slots_[i];
    if (s && s->hash == hash && s->key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

const ini_dict::entry* ini_dict::slot(size_t i) const {
  if (i >= slots_.size() || !slots_[i]) return nullptr;
  return &*slots_[i];
}

size_t ini_dict::set(std::string_view key, std::optional<std::string_view> value) {
  ptrdiff_t at = find(key);
  if (at >= 0) {
    auto& e = *slots_[at];
    if (value) e.value.emplace(*value);
    else e.value.reset();
    return static_cast<size_t>(at);
  }
  // Growing first guarantees a free slot, without which the probe below would never end.
  if (count_ == slots_.size()) slots_.resize(slots_.size() * 2);
  // With slots 0 to 4 filled and slot 1 then freed, count_ is 4, so the probe passes slot 4 and
  // takes 5.
  size_t i = count_;
  while (slots_[i]) i = (i + 1) % slots_.size();
  entry e;
  e.key.assign(key);
  if (value) e.value.emplace(*value);
  e.hash = ini_dict_hash(key);
  slots_[i] = std::move(e);
  ++count_;
  return i;
}

bool ini_dict::set_comment(std::string_view key, std::string_view comment) {
  ptrdiff_t at = find(key);
  if (at < 0) return false;
  slots_[at]->comment.assign(comment);
  return true;
}

void ini_dict::rename(size_t i, std::string_view new_key) {
  if (i >= slots_.size() || !slots_[i]) return;
  slots_[i]->key.assign(new_key);
  slots_[i]->hash = ini_dict_hash(new_key);
}

bool ini_dict::unset(std::string_view key) {
  ptrdiff_t at = find(key);
  if (at < 0) return false;
  slots_[at].reset();
  --count_;
  return true;
}

void ini_dict::dump(FILE* out) const {
  if (count_ == 0) {
    fputs("empty dictionary\n", out);
    return;
  }
  for (const auto& s : slots_) {
    if (!s) continue;
    fprintf(out, "%20s\t[%s]\n", s->key.c_str(), s->value ? s->value->c_str() : "UNDEF");
  }
}
