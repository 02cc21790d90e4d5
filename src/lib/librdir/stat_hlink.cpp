// The hard-link table: first path seen per file identity.
#include "librdir/stat_parse.h"

// Only low bits enter the hash, so different identities can share a bucket; stat_hlink_find
// therefore compares the full values.
uint32_t stat_hlink_bucket(uint64_t dev, uint64_t ino, uint64_t ino2) {
  const uint32_t h = static_cast<uint32_t>(ino) ^ static_cast<uint32_t>(dev) ^
                     (static_cast<uint32_t>(ino2) << 16);
  return h % STAT_HLINK_BUCKETS;
}

const stat_hlink_entry* stat_hlink_find(const stat_hlink_table& t, uint64_t dev, uint64_t ino,
                                        uint64_t ino2) {
  for (const stat_hlink_entry& e : t.buckets[stat_hlink_bucket(dev, ino, ino2)]) {
    if (e.dev == dev && e.ino == ino && e.ino2 == ino2 && e.tag == 0) return &e;
  }
  return nullptr;
}

// Duplicates are not checked. A second add of the same identity lands behind the first, raises
// size, and is never returned by stat_hlink_find, so look the identity up before adding.
void stat_hlink_add(stat_hlink_table* t, uint64_t dev, uint64_t ino, uint64_t ino2, std::string path) {
  t->buckets[stat_hlink_bucket(dev, ino, ino2)].push_back(
      stat_hlink_entry{dev, ino, ino2, 0, std::move(path)});
  ++t->size;
}

void stat_hlink_clear(stat_hlink_table* t) {
  for (auto& b : t->buckets) b.clear();
  t->size = 0;
}
