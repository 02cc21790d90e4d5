// The configuration store's public operations: back-end dispatch, typed
// getters, numbered lists and the file helpers.
#include "libconf/conf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "libconf/conf_backend.h"
#include "libconf/ini/ini_conf.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/string/str_format.h"

// Routes calls on an opaque handle to the store that a back end created when the configuration was
// loaded. The handle owns that store and lives until `conf_free`; the back-end pointer is only
// borrowed. The integer, size and path getters all go through `conf_get_str`, and numbered lists
// are ordinary sections whose all-digit keys are sorted on reading and renumbered on writing.
// Getters answer a null handle with the default or an empty result, while the operations that
// change a store log it as a caller error and return -1. Saving is a separate step, which
// `conf_update` takes itself.
struct conf_handle {
  std::unique_ptr<conf_store> store;
  const conf_backend* backend = nullptr;
};

// A caller error: logged with the store's tag and a stack line.
#define CONF_CHK_ASSERT(expr, ret)                                    \
  do {                                                                \
    if (!(expr)) {                                                    \
      LOG2(LOG2_ERR, "conf", "expr[%s]: chk_assert failed\n", #expr); \
      pl_log_stack("conf");                                           \
      return ret;                                                     \
    }                                                                 \
  } while (0)

namespace {

// Returns null for a null name, when no back end takes the file, or when the back end can't load
// it. `create` is passed on to the back end and is the only difference between the two public
// loaders.
conf_handle* load(const char* file, bool create) {
  CONF_CHK_ASSERT(file != nullptr, nullptr);
  // Registration comes before the lookup so that the INI back end is among the candidates.
  ini_conf_register();
  const conf_backend* b = conf_backend_for_file(file);
  if (b == nullptr) return nullptr;
  auto store = b->load_file(file, create);
  if (store == nullptr) return nullptr;
  return new conf_handle{std::move(store), b};
}

// An empty key, a sign or a letter disqualifies a key, so "-1" and "1a" can share a section with a
// list without being part of it.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders all-digit keys by their number without converting ("10" after "9").
bool number_less(const std::string& a, const std::string& b) {
  // With leading zeros gone, the longer text is the larger number, and texts of equal length
  // compare digit by digit. No key is too long for this, as nothing can overflow. "007" and "7"
  // count as equal, and "000" becomes empty and sorts first.
  auto strip = [](const std::string& s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string::npos ? std::string() : s.substr(i);
  };
  std::string x = strip(a), y = strip(b);
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

std::vector<std::string> list_keys(conf_handle* h, const char* section) {
  std::vector<std::string> keys;
  for (auto& k : h->store->keys(section)) {
    if (all_digits(k)) keys.push_back(std::move(k));
  }
  // The stable sort keeps equal numbers such as "7" and "07" in the order in which the store gave
  // them.
  std::stable_sort(keys.begin(), keys.end(), number_less);
  return keys;
}

// Writes `values` under the keys "0".."n-1" and removes every other
// all-digit key of the section.
int list_write(conf_handle* h, const char* section, const std::vector<std::string>& values) {
  // Keys are matched as text, so "01" is removed even when "1" is wanted. With three values and
  // the keys "1", "2" and "5", "5" is deleted and "0", "1" and "2" are written.
  std::set<std::string> wanted;
  for (size_t i = 0; i < values.size(); ++i) wanted.insert(std::to_string(i));
  // `list_keys` returns a separate vector, so deleting from the store doesn't disturb this loop.
  for (const auto& k : list_keys(h, section)) {
    if (wanted.count(k) == 0) h->store->del_key(section, k.c_str());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // A failed write ends the call at once. Deletions and earlier writes are not rolled back.
    if (conf_set_str(h, section, std::to_string(i).c_str(), values[i].c_str()) != 0) return -1;
  }
  return 0;
}

}  // namespace

conf_handle* conf_load(const char* file) { return load(file, false); }

conf_handle* conf_create_load(const char* file) { return load(file, true); }

// Here the caller's `type` picks the back end, as there is no file name to judge by.
conf_handle* conf_load_str(const char* text, int type) {
  CONF_CHK_ASSERT(text != nullptr, nullptr);
  ini_conf_register();
  const conf_backend* b = conf_backend_for_type(type);
  if (b == nullptr) return nullptr;
  auto store = b->load_text(text, type);
  if (store == nullptr) return nullptr;
  return new conf_handle{std::move(store), b};
}

void conf_free(conf_handle* h) { delete h; }

// There are three outcomes: `def` for a missing key, null for a key that exists without a value,
// and otherwise the text. The text is borrowed, so the caller must not free it.
const char* conf_get_str(conf_handle* h, const char* section, const char* key, const char* def) {
  if (h == nullptr || section == nullptr || key == nullptr) return def;
  bool exists = false;
  const std::string* v = h->store->get_str(section, key, &exists);
  if (!exists) return def;
  return v != nullptr ? v->c_str() : nullptr;
}

int conf_get_int(conf_handle* h, const char* section, const char* key, int def) {
  // The marker is passed as the default to tell a missing key from one without a value, which
  // gives 0. It is compared by content, so a stored value equal to the marker also gives `def`.
  // Text is read up to the first non-digit: "12abc" gives 12 and "abc" gives 0.
  const char* s = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
  if (s != nullptr && std::strcmp(s, CONF_NOT_EXIST_VAL) == 0) return def;
  if (s == nullptr) return 0;
  return static_cast<int>(std::strtol(s, nullptr, 10));
}

uint64_t conf_get_size(conf_handle* h, const char* section, const char* key, uint64_t def) {
  // Missing keys and keys without a value are told apart as in `conf_get_int`; only the conversion
  // differs.
  const char* s = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
  if (s != nullptr && std::strcmp(s, CONF_NOT_EXIST_VAL) == 0) return def;
  if (s == nullptr) return 0;
  return str_size_parse(s);
}

const char* conf_get_path(conf_handle* h, const char* path, const char* def) {
  if (path == nullptr) return def;
  // The tab is tried first so that a section name may contain a colon: "a:b\tc" reads key "c" of
  // section "a:b". Without a tab the first colon splits, so "a:b:c" reads key "b:c" of section
  // "a".
  const char* sep = std::strchr(path, '\t');
  if (sep == nullptr) sep = std::strchr(path, ':');
  if (sep == nullptr) return def;
  std::string section(path, std::min<size_t>(static_cast<size_t>(sep - path), 8191));
  return conf_get_str(h, section.c_str(), sep + 1, def);
}

bool conf_has_section(conf_handle* h, const char* section) {
  return h != nullptr && section != nullptr && h->store->has_section(section);
}

bool conf_has_key(conf_handle* h, const char* section, const char* key) {
  if (h == nullptr || section == nullptr || key == nullptr) return false;
  // Only the flag counts, not the returned pointer, so a key without a value is still reported as
  // present.
  bool exists = false;
  h->store->get_str(section, key, &exists);
  return exists;
}

std::vector<std::string> conf_sections(conf_handle* h) {
  return h != nullptr ? h->store->sections() : std::vector<std::string>{};
}

std::vector<std::string> conf_keys(conf_handle* h, const char* section) {
  if (h == nullptr || section == nullptr) return {};
  return h->store->keys(section);
}

std::map<std::string, std::string> conf_section_map(conf_handle* h, const char* section) {
  std::map<std::string, std::string> out;
  for (const auto& k : conf_keys(h, section)) {
    const char* v = conf_get_str(h, section, k.c_str(), nullptr);
    // A std::string can't be built from null, so a key without a value is entered with the marker
    // text.
    out[k] = v != nullptr ? v : CONF_NOT_EXIST_VAL;
  }
  return out;
}

// `value` isn't checked here and may reach the store as null: `conf_update` passes null for a
// source key that has no value.
int conf_set_str(conf_handle* h, const char* section, const char* key, const char* value) {
  CONF_CHK_ASSERT(h != nullptr && section != nullptr && key != nullptr, -1);
  return h->store->set_str(section, key, value);
}

int conf_set_int(conf_handle* h, const char* section, const char* key, int value) {
  return conf_set_str(h, section, key, std::to_string(value).c_str());
}

int conf_save(conf_handle* h) {
  CONF_CHK_ASSERT(h != nullptr, -1);
  return h->store->save();
}

std::vector<std::string> conf_list_get(conf_handle* h, const char* section) {
  std::vector<std::string> values;
  if (h == nullptr || section == nullptr) return values;
  for (const auto& k : list_keys(h, section)) {
    const char* v = conf_get_str(h, section, k.c_str(), nullptr);
    // An element without a value becomes an empty text instead of being skipped, so later elements
    // keep their positions.
    values.emplace_back(v != nullptr ? v : "");
  }
  return values;
}

int conf_list_add(conf_handle* h, const char* section, const char* value) {
  CONF_CHK_ASSERT(h != nullptr && section != nullptr && value != nullptr, -1);
  auto values = conf_list_get(h, section);
  // A value already in the list counts as success and nothing is rewritten, so gaps in the
  // numbering stay. A real addition closes them: adding c to 3=a, 7=b gives 0=a, 1=b, 2=c.
  if (std::find(values.begin(), values.end(), value) != values.end()) return 0;
  values.emplace_back(value);
  return list_write(h, section, values);
}

int conf_list_del(conf_handle* h, const char* section, const char* value) {
  CONF_CHK_ASSERT(h != nullptr && section != nullptr && value != nullptr, -1);
  auto values = conf_list_get(h, section);
  auto it = std::find(values.begin(), values.end(), value);
  // A value that isn't in the list is a failure, unlike a repeated add. Only the first match is
  // erased, and the rest move up: removing b from a, b, c leaves 0=a, 1=c and deletes key "2".
  if (it == values.end()) return -1;
  values.erase(it);
  return list_write(h, section, values);
}

int conf_del_key(conf_handle* h, const char* section, const char* key) {
  CONF_CHK_ASSERT(h != nullptr && section != nullptr && key != nullptr, -1);
  return h->store->del_key(section, key);
}

int conf_del_section(conf_handle* h, const char* section) {
  CONF_CHK_ASSERT(h != nullptr && section != nullptr, -1);
  return h->store->del_section(section);
}

int conf_rename_section(conf_handle* h, const char* old_section, const char* new_section) {
  CONF_CHK_ASSERT(h != nullptr && old_section != nullptr && new_section != nullptr, -1);
  return h->store->rename_section(old_section, new_section);
}

int conf_rename_key(conf_handle* h, const char* section, const char* old_key, const char* new_key) {
  CONF_CHK_ASSERT(h != nullptr, -1);
  return h->store->rename_key(section, old_key, new_key);
}

void conf_dump(conf_handle* h) {
  if (h != nullptr) h->store->dump();
}

std::string conf_file_get_str(const char* file, const char* section, const char* key, const char* def) {
  // A file that can't be loaded leaves a null handle, which the getter answers with `def`.
  conf_ptr h(conf_load(file));
  const char* v = conf_get_str(h.get(), section, key, def);
  // The result is copied into the returned string before `h` is destroyed, so it doesn't depend on
  // the store's lifetime. Null, whether from the key or from `def`, becomes an empty text.
  return v != nullptr ? v : "";
}

int conf_file_get_int(const char* file, const char* section, const char* key, int def) {
  conf_ptr h(conf_load(file));
  return conf_get_int(h.get(), section, key, def);
}

// Only keys that the target already has are taken over. With a=1, b=2 in the target and b=9, c=3
// in the source, the target ends with a=1, b=9 and the result is 1.
int conf_update(const char* target, const char* source) {
  conf_ptr dst(conf_load(target));
  conf_ptr src(conf_load(source));
  if (dst == nullptr || src == nullptr) return -1;
  int copied = 0;
  for (const auto& sec : conf_sections(dst.get())) {
    for (const auto& key : conf_keys(dst.get(), sec.c_str())) {
      if (!conf_has_key(src.get(), sec.c_str(), key.c_str())) continue;
      conf_set_str(dst.get(), sec.c_str(), key.c_str(), conf_get_str(src.get(), sec.c_str(), key.c_str(), nullptr));
      ++copied;
    }
  }
  // With no key in common the target isn't saved and the result is 0. A matching key counts even
  // if its value was already the same.
  if (copied > 0 && conf_save(dst.get()) != 0) return -1;
  return copied;
}
