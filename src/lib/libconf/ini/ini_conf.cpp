// The INI back-end: file and text loading through the buffered streams, the
// dictionary operations, and saving with a byte-order mark.
#include "libconf/ini/ini_conf.h"

#include <fnmatch.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "libconf/conf.h"
#include "libconf/conf_backend.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "liblog/log2.h"
#include "libpal/vfile/qvfile.h"

namespace {

// Fills an ini_dict from a file or from text and serves the conf_store operations on it through
// keys that join section and key with a tab. load_file parses its stream directly, while load_dat
// first runs the whole content through the filter and then shares parse_text with load_text. save
// formats the dictionary back into the file name kept at loading. ini_conf_register has to run
// before the back-end table can offer any of this.
constexpr size_t kNameMax = 1024;  // section names and keys are cut here

std::atomic<ini_dat_filter> g_dat_filter{nullptr};

// Cuts both parts to the length the parser uses, so an overlong name still finds the entry loaded
// from a file. An empty key gives the prefix that all settings of the section start with.
std::string make_key(std::string_view section, std::string_view key) {
  std::string k(section.substr(0, kNameMax));
  k += '\t';
  k.append(key.substr(0, kNameMax));
  return k;
}

bool is_dat(const char* file) { return fnmatch("*.dat", file, 0) == 0; }

class ini_conf final : public conf_store {
 public:
  explicit ini_conf(std::string file) : file_(std::move(file)) {}

  ini_dict& dict() { return d_; }

  const std::string* get_str(const char* section, const char* key, bool* exists) const override {
    ptrdiff_t at = d_.find(make_key(section, key));
    *exists = at >= 0;
    if (at < 0) return nullptr;
    const auto& v = d_.slot(static_cast<size_t>(at))->value;
    return v ? &*v : nullptr;
  }

  int set_str(const char* section, const char* key, const char* value) override {
    std::string sec(std::string_view(section).substr(0, kNameMax));
    // The section needs an entry of its own: once any section entry exists, iniparser_format
    // writes named settings only beneath theirs, so a setting without one would be dropped on
    // save.
    if (d_.find(sec) < 0) d_.set(sec, std::nullopt);
    std::optional<std::string_view> v;
    if (value != nullptr) v = value;
    d_.set(make_key(sec, key), v);
    return 0;
  }

  bool has_section(const char* section) const override {
    // The tab test keeps a setting from passing as a section: "net<TAB>port" is a dictionary key
    // too.
    return std::strchr(section, '\t') == nullptr && d_.find(section) >= 0;
  }

  std::vector<std::string> sections() const override {
    std::vector<std::string> out;
    for (size_t i = 0; i < d_.capacity(); ++i) {
      const auto* e = d_.slot(i);
      if (e != nullptr && e->key.find('\t') == std::string::npos) out.push_back(e->key);
    }
    return out;
  }

  std::vector<std::string> keys(const char* section) const override {
    std::vector<std::string> out;
    std::string prefix = make_key(section, "");
    for (size_t i = 0; i < d_.capacity(); ++i) {
      const auto* e = d_.slot(i);
      // The prefix ends in the tab, so "net" does not pick up the keys of "network".
      if (e != nullptr && e->key.compare(0, prefix.size(), prefix) == 0) out.push_back(e->key.substr(prefix.size()));
    }
    return out;
  }

  void dump() const override {
    std::string text = iniparser_format(d_);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }

  int del_key(const char* section, const char* key) override {
    return d_.unset(make_key(section, key)) ? 0 : -1;
  }

  int del_section(const char* section) override {
    bool found = d_.unset(section);
    // keys returns copies, so entries can be removed while looping. unset stands left of the ||
    // because it has to run even when found is already true.
    for (const auto& k : keys(section)) found = d_.unset(make_key(section, k)) || found;
    return found ? 0 : -1;
  }

  int rename_key(const char*, const char*, const char*) override {
    LOG2(LOG2_WARN, "conf", "noimpl\n");
    return -1;
  }

  int rename_section(const char* old_section, const char* new_section) override {
    // Checked before anything changes, so a refused rename leaves the dictionary as it was.
    // Renaming an existing section to its own name is refused here as well.
    if (d_.find(new_section) >= 0) {
      LOG2(LOG2_ERR, "conf", "nsec=%s exist error\n", new_section);
      return -1;
    }
    ptrdiff_t at = d_.find(old_section);
    if (at < 0) return -1;
    std::string old_prefix = make_key(old_section, "");
    std::string new_prefix = make_key(new_section, "");
    d_.rename(static_cast<size_t>(at), std::string_view(new_section).substr(0, kNameMax));
    // Settings carry the section name in their own keys, so each is renamed in place: from "net"
    // to "lan", "net<TAB>port" becomes "lan<TAB>port". Slots, and with them the order in the saved
    // file, stay the same.
    for (size_t i = 0; i < d_.capacity(); ++i) {
      const auto* e = d_.slot(i);
      if (e != nullptr && e->key.compare(0, old_prefix.size(), old_prefix) == 0)
        d_.rename(i, new_prefix + e->key.substr(old_prefix.size()));
    }
    return 0;
  }

  int save() override {
    if (file_.empty()) return -1;  // parsed from text: nowhere to write
    qvfile* f = qvopen(file_.c_str(), "w+");
    if (f == nullptr) {
      LOG2(LOG2_DBG | LOG2_F_ERRNO, "conf", "fopen [%s] err: ", file_.c_str());
      return -1;
    }
    static const char kBom[] = "\xEF\xBB\xBF";
    std::string text = iniparser_format(d_);
    bool ok = qvwrite(kBom, 1, 3, f) == 3 && qvwrite(text.data(), 1, text.size(), f) == text.size();
    // The flush here and the close below stand first in their conditions, so both run even after a
    // failed write, and a failure in either still gives -1.
    ok = qvflush(f) == 0 && qverror(f) == 0 && ok;
    return qvclose(f) == 0 && ok ? 0 : -1;
  }

 private:
  std::string file_;
  ini_dict d_;
};

// False only when iniparser_load_all gives up on an overlong line. Lines with syntax errors are
// logged and skipped there, and the load still succeeds.
bool parse_stream(ini_dict& d, qvfile* f) {
  return iniparser_load_all(d, [f](char* buf, int size) { return qvgets(buf, size, f) != nullptr; }) == 0;
}

bool parse_text(ini_dict& d, const char* text) {
  qvfile* f = qvopen_str(text);
  bool ok = f != nullptr && parse_stream(d, f);
  if (f != nullptr) qvclose(f);
  if (!ok) fprintf(stderr, "iniparser: cannot open [str]\n");
  return ok;
}

std::unique_ptr<conf_store> load_text(const char* text, int) {
  // The empty file name is what makes save return -1 for this store.
  auto store = std::make_unique<ini_conf>("");
  if (!parse_text(store->dict(), text)) return nullptr;
  return store;
}

// A "*.dat" file is decoded by the registered content filter and parsed as
// text; the filter's last byte is taken as the end of the text.
std::unique_ptr<conf_store> load_dat(const char* file) {
  // Read once into a local, so a filter change from another thread cannot come between the null
  // test and the call.
  ini_dat_filter filter = g_dat_filter.load();
  if (filter == nullptr) return nullptr;
  qvfile* f = qvopen(file, "rb");
  if (f == nullptr) {
    fprintf(stderr, "iniparser: cannot open %s\n", file);
    return nullptr;
  }
  std::string raw;
  char buf[65536];
  size_t n;
  while ((n = qvread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  // A read result of 0 ends the loop at end of file and on error alike, so the error state tells
  // them apart and has to be taken before the stream is closed.
  bool read_ok = qverror(f) == 0;
  qvclose(f);
  std::string text;
  if (!read_ok || !filter(raw, &text)) return nullptr;
  if (!text.empty()) text.pop_back();
  auto store = std::make_unique<ini_conf>(file);
  if (!parse_text(store->dict(), text.c_str())) return nullptr;
  return store;
}

std::unique_ptr<conf_store> load_file(const char* file, bool create) {
  // Tested before create is looked at, so a missing "*.dat" file fails to load instead of being
  // created empty.
  if (is_dat(file)) return load_dat(file);
  qvfile* f = qvopen(file, "r");
  if (f == nullptr && create) {
    if (qvfile* made = qvopen(file, "w+")) {
      qvclose(made);
      f = qvopen(file, "r");
    }
  }
  if (f == nullptr) {
    fprintf(stderr, "iniparser: cannot open %s\n", file);
    return nullptr;
  }
  auto store = std::make_unique<ini_conf>(file);
  bool ok = parse_stream(store->dict(), f);
  qvclose(f);
  if (!ok) return nullptr;
  return store;
}

// With flags 0 a star also matches slashes, so full paths work, and case counts: "etc/a.ini" is
// accepted, "a.INI" is not.
bool match(const char* file) {
  static const char* const kPatterns[] = {"*.ini", "*.qvi", "*.inf", "*.cfg", "*.dat"};
  for (const char* p : kPatterns) {
    if (fnmatch(p, file, 0) == 0) return true;
  }
  return false;
}

const conf_backend kIniBackend{CONF_TYPE_INI, match, load_file, load_text};

}  // namespace

void ini_conf_register() {
  static std::once_flag once;
  // A second registration would use up another of the four slots. The table keeps the pointer,
  // which stays valid because the record has static storage.
  std::call_once(once, [] { conf_backend_register(&kIniBackend); });
}

void ini_conf_set_dat_filter(ini_dat_filter filter) { g_dat_filter.store(filter); }
