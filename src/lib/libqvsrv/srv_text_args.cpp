// Field splitting and strict field reading of text command arguments.
#include "libqvsrv/srv_text_args.h"

#include "libpal/string/str_escape.h"

// The views point into the caller's buffer, which must outlive them; "a", tab, tab gives "a" and
// two empty fields.
std::vector<std::string_view> srv_split_tab(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t tab = text.find('\t');
    out.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    text.remove_prefix(tab + 1);
  }
}

bool srv_parse_text(std::string_view field, std::string* out, size_t max) {
  std::string v = str_unescape(field);
  // Both checks run on the unescaped text, since an escape can change the length or yield a zero
  // byte; on failure `*out` stays untouched.
  if (v.size() > max || v.find('\0') != std::string::npos) return false;
  *out = std::move(v);
  return true;
}
