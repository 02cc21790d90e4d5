// The key table of zidi's command line and the help document built from it.
#include "zidi_help.h"

#include <array>
#include <vector>

#include "libcdir/param.h"
#include "libpal/env/app_info.h"
#include "libpal/string/str_help.h"

namespace {

struct key_row {
  const char* key;
  const char* value;  // how the value is written
  const char* def;
  const char* help;
};

// Every key the command line knows, one row each; main.cpp refuses any
// other key before it looks at the value.
constexpr auto kKeys = std::to_array<key_row>({
    {"mode", "MODE", "cp", "the working mode (see Modes)"},
    {"if", "SOURCE", "", "the source tree (required): a path, qvp://[USER@]HOST[:PORT]/PATH (qvps:// for TLS) "
                         "or a profile ///NAME/PATH"},
    {"of", "DEST", "", "the destination, written like if=; copy and sync modes need it"},
    {"flag", "WORD,...", "", "flag words, comma separated (see Flags)"},
    {"param", "KEY=VALUE&...", "", "settings, & separated (see Settings)"},
    {"filter", "PATTERN,...", "every entry",
     "*.log keeps matching files, -*.tmp excludes, a trailing / makes a directory pattern, a leading / anchors"},
    {"bs", "SIZE", "2M", "copy block size, 1 byte to 2 GiB - 1 (units k, M, G; kB, MB: powers of 1000)"},
    {"olist", "FILE|stdout|none", "stdout", "where mode=ls writes its listing"},
    {"stats", "FILE|stdout|none", "stdout with flag=json", "where the JSON statistics go (implies them)"},
    {"level", "LEVEL", "dbg", "log level: verb, dbg, info, noti, warn, err, crit"},
    {"ls_mode", "PREFIX", "", "print the listed modes that begin with PREFIX (cp: copy) and exit"},
});

help_doc build_doc() {
  const app_info& app = app_get_info();
  help_doc doc;
  doc.name = app.name;
  doc.version = app.version;
  doc.date = app.date;
  doc.summary = "copies, synchronises, lists and inspects directory trees, locally and against vozo";
  doc.synopsis = "[mode=MODE] if=SOURCE [of=DEST] [flag=WORD,...] [param=KEY=VALUE&...] [filter=PATTERN,...] "
                 "[bs=SIZE] [olist=FILE|stdout|none] [level=LEVEL]";
  doc.description =
      "Every argument is KEY=VALUE. A file differs when its size differs or its modification time differs by more "
      "than the time window (see time_window). Copy modes never delete; only the sync modes remove what the source "
      "lacks.\n\n"
      "A password in a URL can be seen by every user of the machine: give only the user in the URL and the "
      "password in ZIDI_PASSWORD or in a file named by ?pwd_file=PATH.";
  help_section keys{"Keys", "", {}};
  for (const key_row& k : kKeys) keys.rows.push_back({std::string(k.key) + "=" + k.value, k.def, k.help});
  keys.rows.push_back({"-v", "", "print the version and exit"});
  keys.rows.push_back({"-h, --help, help", "", "print this help and exit"});
  doc.sections.push_back(std::move(keys));
  doc.sections.push_back({"Modes", "mode=MODE, one of:", libcdir_mode_help()});
  doc.sections.push_back({"Flags", "flag=WORD,WORD,...:", libcdir_flag_help()});
  doc.sections.push_back({"Settings", "param=KEY=VALUE&KEY=VALUE...:", libcdir_setting_help()});
  doc.sections.push_back({"Exit statuses",
                          "",
                          {{"0", "", "success"},
                           {"1", "", "general error, malformed command line or refused setting"},
                           {"2", "", "completed with warnings: some entries failed (each named on standard error)"},
                           {"3", "", "open dir error: a path not found or access denied"},
                           {"4", "", "disk read-only"},
                           {"5", "", "disk full"},
                           {"6", "", "I/O error"},
                           {"7", "", "cancelled by the user"},
                           {"8", "", "time-out"}}});
  doc.examples = {
      {"zidi mode=cp if=/data/src of=/backup/dst", "copy every file of /data/src into /backup/dst"},
      {"ZIDI_PASSWORD=secret zidi mode=sync if=/data of=qvp://alice@host:6688/data flag=file_ops",
       "make the daemon's /data identical to /data, deleting what /data lacks, and print each operation"},
      {"zidi mode=ls if=/usr/share/doc olist=listing.txt", "list a tree breadth first into a file"},
  };
  doc.see_also = "vozo(1), the README";
  return doc;
}

}  // namespace

bool zidi_key_known(std::string_view key) {
  for (const key_row& k : kKeys) {
    if (key == k.key) return true;
  }
  return false;
}

std::string zidi_unknown_key_text(std::string_view key) {
  std::vector<std::string> keys;
  for (const key_row& k : kKeys) keys.emplace_back(k.key);
  const std::string near = str_closest_word(key, keys);
  std::string text = "unknown key " + std::string(key) + "=";
  if (!near.empty()) return text + ": did you mean " + near + "=?";
  std::string all;
  for (const std::string& k : keys) all += (all.empty() ? "" : ", ") + k + "=";
  return text + " (keys: " + all + ")";
}

std::string zidi_help_text() { return help_render_text(build_doc()); }

std::string zidi_help_man() { return help_render_man(build_doc()); }
