// The reference-counted list of parsed entries.
#include "librdir/stat_mstat.h"

#include <new>
#include <utility>

#include "libpal/err/check.h"

// No capacity up front: a tree walk holds two lists per directory it has
// listed and not yet handled, and most directories have few entries and
// fewer subdirectories (16 items reserved per list made 3 KiB each).
mstat* mstat_new() { return new mstat; }

void mstat_ref_add(mstat* ms) {
  PL_ASSERT(ms != nullptr);
  ms->ref.fetch_add(1);
}

void mstat_free(mstat* ms) {
  if (ms == nullptr) return;
  int cur = ms->ref.load();
  // Drop one reference, never below zero.
  while (cur > 0 && !ms->ref.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur == 1) delete ms;
}

mstat_item* mstat_cp_alloc(mstat* ms, const mstat_item& item) {
  PL_ASSERT(ms != nullptr);
  try {
    return mstat_cp_alloc(ms, mstat_item(item));
  } catch (const std::bad_alloc&) {
    ++ms->failed;
    return nullptr;
  }
}

mstat_item* mstat_cp_alloc(mstat* ms, mstat_item&& item) {
  PL_ASSERT(ms != nullptr);
  const bool hardlink = (item.flags & MSTAT_F_HARDLINK) != 0;
  try {
    ms->items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    ++ms->failed;
    return nullptr;
  }
  ++ms->count;
  if (hardlink) ++ms->links;
  return &ms->items.back();
}

chunk_array<mstat_item>& mstat_get_item(mstat* ms, size_t* count) {
  PL_ASSERT(ms != nullptr);
  if (count != nullptr) *count = ms->count;
  return ms->items;
}

void mstat_clear(mstat* ms) {
  PL_ASSERT(ms != nullptr);
  ms->items.clear();
  ms->count = 0;
  ms->links = 0;
  ms->failed = 0;
}

std::map<std::string, std::string> mstat_split_hardlinks(mstat* ms) {
  PL_ASSERT(ms != nullptr);
  std::map<std::string, std::string> links;
  chunk_array<mstat_item> kept;
  for (size_t i = 0; i < ms->items.size(); ++i) {
    mstat_item& it = ms->items[i];
    if (it.flags & MSTAT_F_HARDLINK)
      links.insert_or_assign(it.name.str(), std::move(it.link));
    else
      kept.push_back(std::move(it));
  }
  ms->items = std::move(kept);
  ms->count = ms->items.size();
  ms->links = 0;
  return links;
}
