// Ordering, lookup and relative paths of the tree walk.
#include "libcdir/cdir_walk_util.h"

#include <algorithm>
#include <vector>

#include "libpal/string/str_escape.h"

std::string cdir_name_key(std::string_view escaped_name) { return str_unescape(escaped_name); }

namespace {

// Puts item order[i] at place i for every i, moving items along the cycles
// of the permutation: no second item array (a listing of a huge directory
// would need twice its memory otherwise).
void permute(chunk_array<mstat_item>* items, const std::vector<size_t>& order) {
  std::vector<bool> placed(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (placed[i] || order[i] == i) continue;
    mstat_item held = std::move((*items)[i]);
    size_t j = i;
    for (;;) {
      placed[j] = true;
      const size_t from = order[j];
      if (from == i) {
        (*items)[j] = std::move(held);
        break;
      }
      (*items)[j] = std::move((*items)[from]);
      j = from;
    }
  }
}

}  // namespace

void cdir_mstat_sort(mstat* ms) {
  if (ms == nullptr || ms->count < 2) return;
  const size_t n = ms->count;
  // By the names' keys, compared as they unescape: a huge directory needs
  // no second copy of its names.
  const auto key_less = [ms](size_t a, size_t b) {
    return str_unescaped_compare(ms->items[a].name.c_str(), ms->items[b].name.c_str()) < 0;
  };
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) sorted = !key_less(i, i - 1);
  if (sorted) return;
  // Each name's first 16 unescaped bytes as numbers, compared first: most
  // comparisons never look at the names. Equal names keep their order.
  struct keyed {
    str_prefix_key key;
    size_t index;
  };
  std::vector<keyed> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = {str_unescaped_prefix_key(ms->items[i].name.c_str()), i};
  std::sort(keys.begin(), keys.end(), [&](const keyed& a, const keyed& b) {
    if (!(a.key == b.key)) return a.key < b.key;
    const int c = str_unescaped_compare(ms->items[a.index].name.c_str(), ms->items[b.index].name.c_str());
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = keys[i].index;
  keys = std::vector<keyed>();
  permute(&ms->items, order);
}

namespace {

// Binary search for `key` among items [lo, hi) of the sorted list.
const mstat_item* find_between(mstat* ms, std::string_view key, size_t lo, size_t hi, size_t* at) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = str_unescaped_compare(ms->items[mid].name.c_str(), key);
    if (c == 0) {
      *at = mid;
      return &ms->items[mid];
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *at = lo;
  return nullptr;
}

}  // namespace

const mstat_item* cdir_mstat_find(mstat* ms, std::string_view key) {
  if (ms == nullptr) return nullptr;
  size_t at = 0;
  return find_between(ms, key, 0, ms->count, &at);
}

const mstat_item* cdir_mstat_find_near(mstat* ms, std::string_view key, size_t* hint) {
  if (ms == nullptr) return nullptr;
  const size_t n = ms->count;
  size_t lo = std::min(*hint, n);
  size_t at = 0;
  if (lo < n) {
    const int c = str_unescaped_compare(ms->items[lo].name.c_str(), key);
    if (c == 0) {
      *hint = lo + 1;
      return &ms->items[lo];
    }
    if (c > 0) {
      // Before the hint: out of order, or not in the list.
      const mstat_item* found = find_between(ms, key, 0, lo, &at);
      if (found != nullptr) *hint = at + 1;
      return found;
    }
    // After it: gallop to a bound, then search between.
    size_t step = 1;
    size_t prev = lo;
    while (lo + step < n && str_unescaped_compare(ms->items[lo + step].name.c_str(), key) < 0) {
      prev = lo + step;
      step *= 2;
    }
    const mstat_item* found = find_between(ms, key, prev + 1, std::min(lo + step + 1, n), &at);
    *hint = found != nullptr ? at + 1 : at;
    return found;
  }
  const mstat_item* found = find_between(ms, key, 0, n, &at);
  if (found != nullptr) *hint = at + 1;
  return found;
}

std::string cdir_rel_path(std::string_view root, std::string_view dir) {
  // Only "/" separates: a backslash in a directory's name is part of it.
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  std::string_view rest = dir;
  if (rest.substr(0, r.size()) == r &&
      (rest.size() == r.size() || rest[r.size()] == '/' || r.back() == '/')) {
    rest.remove_prefix(r.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

bool cdir_has_kind_part(std::string_view escaped_name) {
  const std::string key = cdir_name_key(escaped_name);
  const size_t end = key.find('\0');
  return end != std::string::npos && end + 1 < key.size() && key[end + 1] != '\0';
}

mstat_item cdir_item_of(const os_dirent& d, std::string_view name) {
  mstat_item it;
  it.name = name;
  it.link = d.link;
  it.type = static_cast<uint32_t>(d.type);
  it.mode = d.mode;
  it.uid = d.uid;
  it.gid = d.gid;
  it.size = static_cast<uint64_t>(d.size);
  it.atime = d.atime.sec;
  it.mtime = d.mtime.sec;
  it.ctime = d.ctime.sec;
  return it;
}
