// The INI parser on arbitrary text: loaded from memory and from a file it
// gives the same entries, every section and key it lists answers the
// getters, and the file saved again loads back with the same sections,
// keys and values.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_util.h"
#include "libconf/conf.h"

namespace {

using conf_content = std::map<std::string, std::map<std::string, std::string>>;

conf_content read_all(conf_handle* h) {
  conf_content all;
  for (const std::string& s : conf_sections(h)) {
    FUZZ_CHECK(conf_has_section(h, s.c_str()));
    auto& keys = all[s];
    for (const std::string& k : conf_keys(h, s.c_str())) {
      FUZZ_CHECK(conf_has_key(h, s.c_str(), k.c_str()));
      const char* v = conf_get_str(h, s.c_str(), k.c_str(), CONF_NOT_EXIST_VAL);
      FUZZ_CHECK(v == nullptr || v != CONF_NOT_EXIST_VAL);
      keys[k] = v != nullptr ? v : CONF_NOT_EXIST_VAL;
      (void)conf_get_int(h, s.c_str(), k.c_str(), -1);
      (void)conf_get_size(h, s.c_str(), k.c_str(), 0);
      const std::string path = s + "\t" + k;
      FUZZ_CHECK(conf_get_path(h, path.c_str(), CONF_NOT_EXIST_VAL) == v);
    }
    FUZZ_CHECK(conf_section_map(h, s.c_str()) == keys);
    (void)conf_list_get(h, s.c_str());
  }
  return all;
}

// One scratch file for the save round trip, removed at exit.
const std::string& scratch_file() {
  static const std::string path = [] {
    char dir[] = "/tmp/zidi_fuzz_ini_XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    static std::string d = dir;
    std::atexit([] {
      std::remove((d + "/f.ini").c_str());
      rmdir(d.c_str());
    });
    return d + "/f.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  const std::string text(reinterpret_cast<const char*>(data), size);
  conf_ptr h(conf_load_str(text.c_str(), CONF_TYPE_INI));
  if (!h) return 0;  // an over-long line
  const conf_content first = read_all(h.get());

  // The same text from a file, saved and loaded again. (The file loader
  // also accepts a byte-order mark, which the text loader does not skip.)
  const std::string& file = scratch_file();
  FILE* f = std::fopen(file.c_str(), "w");
  FUZZ_CHECK(f != nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  conf_ptr loaded(conf_load(file.c_str()));
  FUZZ_CHECK(loaded != nullptr);
  if (!text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(read_all(loaded.get()) == first);
  const conf_content from_file = read_all(loaded.get());
  FUZZ_CHECK(conf_save(loaded.get()) == 0);
  conf_ptr again(conf_load(file.c_str()));
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(read_all(again.get()) == from_file);
  return 0;
}
