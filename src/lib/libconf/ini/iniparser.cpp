// INI parsing and the save format.
#include "libconf/ini/iniparser.h"

#include <cctype>
#include <cstring>
#include <new>

#include "liblog/log2.h"

namespace {

constexpr size_t kNameMax = 1024;  // section names and keys are cut here

std::string_view trim(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view cut_name(std::string_view s) { return s.substr(0, kNameMax); }

// Splits a setting line into key and value. False on a syntax error.
bool parse_setting(std::string_view text, std::string_view* key, std::string_view* value) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  *key = trim(text.substr(0, eq));
  std::string_view rest = text.substr(eq + 1);
  while (!rest.empty() && isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  if (rest.empty() || rest.front() == ';' || rest.front() == '#') {
    *value = {};
    return true;
  }
  if (rest.front() == '"' || rest.front() == '\'') {
    size_t close = rest.find(rest.front(), 1);
    if (close != std::string_view::npos && close > 1) {
      *value = rest.substr(1, close - 1);  // kept exactly
      return true;
    }
  }
  std::string_view v = trim(rest.substr(0, rest.find_first_of(";#")));
  if (v == "\"\"" || v == "''") v = {};
  *value = v;
  return true;
}

// Parser state across lines: the current section and the comment and blank
// lines waiting for the next entry.
struct ini_parse {
  ini_dict& d;
  std::string section;
  std::string comment;

  void store(std::string_view key, std::optional<std::string_view> value, bool replace_comment) {
    bool existed = d.find(key) >= 0;
    d.set(key, value);
    if (!existed || replace_comment) d.set_comment(key, comment);
    comment.clear();
  }

  // One complete line, newline and trailing blanks already removed.
  void line(const char* raw, int lineno) {
    std::string_view text = trim(raw);
    if (text.empty()) {
      comment += '\n';
      return;
    }
    if (text.front() == '#' || text.front() == ';') {
      comment += raw;
      comment += '\n';
      return;
    }
    // A tab joins section and key in the dictionary, so a section name
    // holding one would read back as a setting: such a header is an error.
    const bool header = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    const std::string_view name = header ? cut_name(trim(text.substr(1, text.size() - 2))) : std::string_view();
    if (header && name.find('\t') == std::string_view::npos) {
      section.assign(name);
      store(section, std::nullopt, true);
      return;
    }
    std::string_view key, value;
    if (header || !parse_setting(text, &key, &value)) {
      LOG2(LOG2_DBG, "conf", "syntax error in (%d):\n-> %.*s\n", lineno, static_cast<int>(text.size()),
           text.data());
      return;
    }
    std::string full = section;
    full += '\t';
    full.append(cut_name(key));
    store(full, value, false);
  }
};

// A value as written to the file: quoted when the bare text would read back
// differently (comment characters, outer blanks, leading quotes, a final
// backslash that would continue the line, a final ']' that would make a line
// whose key starts with '[' read as a section header).
std::string value_text(const std::string& v) {
  if (v.empty()) return v;
  bool plain = v.find_first_of(";#") == std::string::npos && !isspace(static_cast<unsigned char>(v.front())) &&
               !isspace(static_cast<unsigned char>(v.back())) && v.front() != '"' && v.front() != '\'' &&
               v.back() != '\\' && v.back() != ']';
  if (plain) return v;
  if (v.find('"') == std::string::npos) return '"' + v + '"';
  if (v.find('\'') == std::string::npos) return '\'' + v + '\'';
  // Both quotes inside: an empty comment after it keeps a final ']' from
  // closing a header.
  if (v.back() == ']' && v.find_first_of(";#") == std::string::npos) return v + " ;";
  return v;
}

}  // namespace

int iniparser_load_all(ini_dict& d, const ini_line_reader& in) {
  char buf[INI_LINE_MAX + 1];
  ini_parse p{d, {}, {}};
  int lineno = 0;
  size_t last = 0;  // where a continuation line goes (the backslash)
  try {
    while (in(buf + last, static_cast<int>(sizeof buf - last))) {
      ++lineno;
      size_t chunk = strlen(buf + last);
      size_t len = last + chunk;
      if (len <= 1) {
        p.comment += '\n';
        last = 0;
        continue;
      }
      if (buf[len - 1] != '\n' && chunk == sizeof buf - last - 1) {
        LOG2(LOG2_ERR, "conf", "input line too long in (%d): \n", lineno);
        d.set_trailing(p.comment);
        return -1;
      }
      while (len > 0 && isspace(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
      if (len > 0 && buf[len - 1] == '\\') {
        LOG2(LOG2_DBG, "conf", "null_line_3\n");
        last = len - 1;
        continue;
      }
      last = 0;
      p.line(buf, lineno);
    }
    if (last > 0) {  // the input ended inside a continued line
      buf[last] = '\0';
      p.line(buf, lineno);
    }
  } catch (const std::bad_alloc&) {
    LOG2(LOG2_ERR, "conf", "memory allocation failure\n");
  }
  d.set_trailing(std::move(p.comment));
  return 0;
}

std::string iniparser_format(const ini_dict& d) {
  std::string out;
  auto value_of = [](const ini_dict::entry& e) { return e.value ? value_text(*e.value) : std::string(); };
  bool has_sections = false;
  for (size_t i = 0; i < d.capacity(); ++i) {
    const auto* e = d.slot(i);
    if (e != nullptr && e->key.find('\t') == std::string::npos) has_sections = true;
  }
  if (!has_sections) {
    for (size_t i = 0; i < d.capacity(); ++i) {
      if (const auto* e = d.slot(i)) out += e->key + " = " + value_of(*e) + "\n";
    }
  } else {
    auto write_keys = [&](const std::string& section) {
      std::string prefix = section + '\t';
      for (size_t i = 0; i < d.capacity(); ++i) {
        const auto* e = d.slot(i);
        if (e == nullptr || e->key.compare(0, prefix.size(), prefix) != 0) continue;
        out += e->comment;
        out += e->key.substr(prefix.size()) + "=" + value_of(*e) + "\n";
      }
    };
    // Settings that stood before any section header come first, where a
    // reload puts them back into the unnamed section.
    if (d.find("") < 0) write_keys("");
    bool first = true;
    for (size_t i = 0; i < d.capacity(); ++i) {
      const auto* e = d.slot(i);
      if (e == nullptr || e->key.find('\t') != std::string::npos) continue;
      if (!e->comment.empty()) out += e->comment;
      else if (!first) out += "\n";
      first = false;
      out += "[" + e->key + "]\n";
      write_keys(e->key);
    }
  }
  out += d.trailing().empty() ? std::string("\n") : d.trailing();
  return out;
}

int iniparser_get_bool(const ini_dict& d, std::string_view key, int def) {
  ptrdiff_t at = d.find(key);
  if (at < 0) return def;
  const auto& v = d.slot(static_cast<size_t>(at))->value;
  if (!v || v->empty()) return def;
  switch ((*v)[0]) {
    case '1': case 'y': case 'Y': case 't': case 'T': return 1;
    case '0': case 'n': case 'N': case 'f': case 'F': return 0;
    default: return def;
  }
}

void iniparser_dump(const ini_dict& d, FILE* out) {
  for (size_t i = 0; i < d.capacity(); ++i) {
    const auto* e = d.slot(i);
    if (e == nullptr) continue;
    if (e->value) fprintf(out, "[%s]=[%s]\n", e->key.c_str(), e->value->c_str());
    else fprintf(out, "[%s]=UNDEF\n", e->key.c_str());
  }
}
