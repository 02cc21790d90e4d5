// Key-value splitting and bounded copies cut at a separator.
#include "libpal/string/str_kv.h"

#include <cstring>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"

namespace {

// Cuts C strings at separator characters in two independent ways. str_get_key_val_map moves a view
// along the text and hands one item at a time to get_key_and_val, which fills its two strings only
// on success; the pairs gather in a map until the text ends or an item is refused.
// str_get_sep_max_substr_buf copies first and then cuts its copy from the right.
constexpr size_t kMaxKeyVal = 4095;

// Splits one item into key and value; false when it has no key-value
// separator or a part is too long.
bool get_key_and_val(std::string_view item, const char* kv_seps, std::string* key, std::string* val) {
  size_t k = item.find_first_of(kv_seps);
  if (k == std::string_view::npos) return false;
  std::string_view rest = item.substr(k + 1);
  // With kv_seps "=", the item "a=b=c" gives k = 1 and v = 1, so the value is "b" and "=c" is
  // dropped.
  size_t v = rest.find_first_of(kv_seps);
  std::string_view value = v == std::string_view::npos ? rest : rest.substr(0, v);
  if (k > kMaxKeyVal || value.size() > kMaxKeyVal) return false;
  key->assign(item.substr(0, k));
  val->assign(value);
  return true;
}

}  // namespace

std::optional<std::map<std::string, std::string>> str_get_key_val_map(const char* text, const char* item_seps,
                                                                       const char* kv_seps, bool unescape) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  if (item_seps == nullptr) item_seps = "";
  if (kv_seps == nullptr) kv_seps = "";
  std::map<std::string, std::string> map;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(item_seps);
    std::string_view item = rest.substr(0, end);
    // The npos test must come first: npos + 1 wraps to 0, which would leave `rest` unchanged and
    // loop forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    std::string key, val;
    if (!get_key_and_val(item, kv_seps, &key, &val)) {
      LOG2(LOG2_ERR, "pal", "str_get_key_and_val [%s] failed\n", std::string(item).c_str());
      break;
    }
    if (unescape) val = str_unescape(val);
    map.insert_or_assign(std::move(key), std::move(val));
  }
  return map;
}

int str_get_sep_max_substr_buf(const char* src, char sep_char, char* buf, size_t blen) {
  if (buf == nullptr || blen == 0) return -1;
  size_t n = src == nullptr ? 0 : strnlen(src, blen - 1);
  if (n > 0) memcpy(buf, src, n);
  buf[n] = '\0';
  // The search sees only what was copied: "a/b/c" cut at '/' gives "a/b" and 3, but with blen 4
  // the copy is "a/b" and the result "a" and 1.
  for (size_t i = n; i > 0; --i) {
    if (buf[i - 1] == sep_char) {
      buf[i - 1] = '\0';
      return static_cast<int>(i - 1);
    }
  }
  return static_cast<int>(n);
}
