// Run parameters: defaults and the parsers of the command-line words.
#include "libcdir/param.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_format.h"
#include "libpal/string/str_help.h"

namespace {

struct mode_word {
  const char* word;
  uint32_t mode;
  int64_t sub_mode;  // LIBCDIR_SUB_*, or -1: sub_mode stays as it is
  const char* help;  // what it compares and whether it deletes, one line
};

// Checked in this order. "copy_no_overwrite" has a code of its own: it must
// never replace what the destination holds. A file "differs" when its size
// differs or its modification time differs by more than the time window
// (cdir_time_window.h).
constexpr auto kModes = std::to_array<mode_word>({
    {"ls", LIBCDIR_MODE_LS, -1, "list the source tree breadth first, one path per line (no of=)"},
    {"statfs", LIBCDIR_MODE_STATFS, -1, "report the file system that holds the source (no of=)"},
    {"copy_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE,
     "copy every file, rewriting what exists; deletes nothing"},
    {"cp", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE, "the same as copy_overwrite"},
    {"copy_diff_size_date", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_DIFF_SIZE_DATE,
     "copy files that are new or whose size or time differs; deletes nothing"},
    {"copy_newer", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NEWER,
     "copy files that are new or whose source time is later by more than the time window; deletes nothing"},
    {"copy_no_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NO_OVERWRITE,
     "copy only what the destination lacks, change nothing that exists; deletes nothing"},
    {"sync_diff_size_date", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE,
     "make of= identical: copy new files and those whose size or time differs, DELETE what if= lacks"},
    {"sync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE, "the same as sync_diff_size_date"},
    {"sync_diff_size_date_bin", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_BIN,
     "sync (DELETES), and compare the bytes of every file size and time find equal (digests on both sides); "
     "a file that differs is repaired block by block"},
    {"sync_diff_size_date_hash", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_HASH, "the same as sync_diff_size_date_bin"},
    {"sync_diff_size_date_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_RSYNC, "the same as sync_diff_size_date_bin"},
    {"sync_diff_size_date_auto_hash_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC,
     "the same as sync_diff_size_date_bin"},
});

// The effect of one flag word: enumeration bits of both sides, of the
// source only, of the destination only, trace bits, and any other change.
struct flag_word {
  const char* word;
  uint32_t common;
  uint32_t in;
  uint32_t out;
  uint32_t trace;
  void (*other)(libcdir_param*);  // or null
  const char* help;               // one line
};

void set_del_directly(libcdir_param* p) { p->del_mode = 0; }
void set_inplace(libcdir_param* p) { p->inplace = 1; }

// Every word `flag=` knows, one line each; any other word is refused.
constexpr auto kFlags = std::to_array<flag_word>({
    {"acl", RDIR_F_ACL, 0, 0, 0, nullptr, "copy POSIX access and default ACLs (numeric ids)"},
    {"hardlinks", RDIR_F_HARDLINKS, 0, 0, 0, nullptr, "keep hard links as links"},
    {"alt_stream", RDIR_F_XATTR, 0, 0, 0, nullptr, "the same as xattr"},
    {"xattr", RDIR_F_XATTR, 0, 0, 0, nullptr,
     "copy extended attributes (user ones; as root also security.* and trusted.*)"},
    {"i_rdir", 0, RDIR_F_RECURSIVE, 0, 0, nullptr, "enumerate the source as one recursive stream"},
    {"o_rdir", 0, 0, RDIR_F_RECURSIVE, 0, nullptr, "enumerate the destination as one recursive stream"},
    {"a_rdir", 0, RDIR_F_RECURSIVE, RDIR_F_RECURSIVE, 0, nullptr, "enumerate both sides as recursive streams"},
    {"sync_reason", 0, 0, 0, LIBCDIR_TRACE_SYNC_REASON, nullptr, "log why each entry is or is not transferred"},
    {"file_ops", 0, 0, 0, LIBCDIR_TRACE_FILE_OPS, nullptr,
     "print every file operation: a letter (+ - P K L T H M X C) and the destination path"},
    {"dry_run", 0, 0, 0, LIBCDIR_TRACE_FILE_OPS | LIBCDIR_TRACE_DRY_RUN, nullptr,
     "print every file operation and perform none"},
    {"progress", 0, 0, 0, LIBCDIR_TRACE_SHOW_PROGRESS, nullptr,
     "a progress line on standard error, rewritten once a second"},
    {"summary", 0, 0, 0, LIBCDIR_TRACE_SHOW_SUMMARY, nullptr,
     "a short summary on standard error when the run ends: copied, deleted, unchanged, failed, time, rate"},
    {"counters", 0, 0, 0, LIBCDIR_TRACE_COUNTERS, nullptr, "every counter as name=value lines on standard error"},
    {"json", 0, 0, 0, LIBCDIR_TRACE_JSON, nullptr,
     "every counter, the exit status and the duration as one JSON object (stdout, or stats=FILE)"},
    {"debug", 0, 0, 0, LIBCDIR_TRACE_DEBUG, nullptr,
     "show on the console the time and speed of every copied file, with warnings and errors"},
    {"del_directly", 0, 0, 0, 0, set_del_directly, "accepted for compatibility; deletions work as without it"},
    {"inplace", 0, 0, 0, 0, set_inplace,
     "write into files under their own name, no temporary (a killed run can leave a file half new)"},
});


constexpr size_t kPathMax = 4096;      // a filter item must fit a path buffer
constexpr size_t kModeTextMax = 256;   // `ls_mode=` value buffer
constexpr size_t kModeListMax = 8192;  // mode list text buffer
// The widest time window: far below the day by which an unfinished copy's
// time is moved away from its source's.
constexpr unsigned long kTimeWindowMax = 3600;

// Splits at `sep`, dropping empty words.
std::vector<std::string> split_words(const char* text, char sep) {
  // For example, "a,,b," gives "a" and "b". The words are copies, so they stay valid after `text`
  // is gone.
  std::vector<std::string> words;
  // A string_view must not be built from a null pointer, so null is treated as empty text and
  // gives no words.
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view word = rest.substr(0, end);
    if (!word.empty()) words.emplace_back(word);
    // The last word has no separator behind it. Without this exit, `end + 1` would wrap to 0,
    // nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

// Path normalisation of a filter item: trim white space, "\" -> "/", a text
// of slashes only -> "/", no leading "file://", runs of "/" collapsed.
std::string normalise_path(std::string_view item) {
  while (!item.empty() && isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
  while (!item.empty() && isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
  std::string path(item);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.empty() && path.find_first_not_of('/') == std::string::npos) return "/";
  if (path.starts_with("file://")) path.erase(0, 7);
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// Each filter entry is added with a tab behind it; removing the last one leaves tabs only between
// patterns.
void drop_trailing_tab(std::string& list) {
  if (!list.empty() && list.back() == '\t') list.pop_back();
}

// Leaves "invalid KEY=VALUE: WHY" in the parameters' error context and logs
// it; returns -1. A setting the run cannot honour stops it before it starts.
int setting_error(libcdir_param* param, const char* key, std::string_view value, std::string_view why) {
  const std::string v(value);
  const std::string w(why);
  LOG2(LOG2_ERR, "cdir", "invalid %s=%s: %s", key, v.c_str(), w.c_str());
  ERRP_SET(&param->errp, VERR_INVALID_PARAMETER, "invalid %s=%s: %s", key, v.c_str(), w.c_str());
  return -1;
}

// A size text (str_size_parse) that means what it says: the parser's 0 for
// an unreadable text is accepted only for a written zero ("0", "0.0").
bool parse_size(const char* text, int64_t* out) {
  const uint64_t v = str_size_parse(text);
  if (v == 0) {
    const std::string_view t = text != nullptr ? text : "";
    const bool zero = !t.empty() && t.front() == '0' && t.find_first_not_of("0.") == std::string_view::npos &&
                      std::count(t.begin(), t.end(), '.') <= 1;
    if (!zero) return false;
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Permission bits written in octal, at most 07777.
bool parse_octal_mode(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos) return false;
  const unsigned long v = strtoul(text.c_str(), nullptr, 8);
  if (v > 07777) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The `param=` keys. Each setter converts and stores its value, or says in
// `why` why the value cannot be used.
int refuse(std::string* why, const char* text) {
  *why = text;
  return -1;
}

int set_user_name(libcdir_param* p, const std::string& v, std::string* why) {
  if (v.empty()) return refuse(why, "a user name is required");
  p->default_uname = v;
  LOG2(LOG2_DBG, "cdir", "default_uname=[%s]", v.c_str());
  return 0;
}

int set_group_name(libcdir_param* p, const std::string& v, std::string* why) {
  if (v.empty()) return refuse(why, "a group name is required");
  p->default_gname = v;
  LOG2(LOG2_DBG, "cdir", "default_gname=[%s]", v.c_str());
  return 0;
}

int set_file_mode(libcdir_param* p, const std::string& v, std::string* why) {
  if (!parse_octal_mode(v, &p->default_fmode)) return refuse(why, "expected octal permission bits up to 07777");
  LOG2(LOG2_DBG, "cdir", "default_fmode=0%o [%s]", p->default_fmode, v.c_str());
  return 0;
}

int set_dir_mode(libcdir_param* p, const std::string& v, std::string* why) {
  if (!parse_octal_mode(v, &p->default_dmode)) return refuse(why, "expected octal permission bits up to 07777");
  LOG2(LOG2_DBG, "cdir", "default_dmode=0%o [%s]", p->default_dmode, v.c_str());
  return 0;
}

int set_max_rate(libcdir_param* p, const std::string& v, std::string* why) {
  int64_t rate = 0;
  if (!parse_size(v.c_str(), &rate) || rate > INT32_MAX) {
    return refuse(why, "expected a rate in bytes per second (0 to 2147483647, units k, M, ...)");
  }
  p->max_rate = static_cast<int32_t>(rate);
  LOG2(LOG2_DBG, "cdir", "max_rate=%lld [%s]", static_cast<long long>(p->max_rate), v.c_str());
  return 0;
}

// The longest silence of a remote side before the run gives up; the default
// suits slow links, a shorter one ends a stalled run sooner.
int set_max_read_timeout(libcdir_param* p, const std::string& v, std::string* why) {
  char* end = nullptr;
  const unsigned long s = strtoul(v.c_str(), &end, 10);
  if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || s < 1 || s > 86400) {
    return refuse(why, "expected whole seconds from 1 to 86400");
  }
  p->max_read_timeout = static_cast<uint32_t>(s);
  LOG2(LOG2_DBG, "cdir", "max_read_timeout=%lu", s);
  return 0;
}

// How long a lost connection to a daemon is tried again before the run
// gives up (0: one attempt at once).
int set_reconnect_s(libcdir_param* p, const std::string& v, std::string* why) {
  char* end = nullptr;
  const unsigned long s = strtoul(v.c_str(), &end, 10);
  if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || s > 86400) {
    return refuse(why, "expected whole seconds from 0 to 86400");
  }
  p->reconnect_s = static_cast<uint32_t>(s);
  LOG2(LOG2_DBG, "cdir", "reconnect_s=%lu", s);
  return 0;
}

// Seconds two modification times may differ and still count as equal: 0
// compares whole seconds exactly.
int set_time_window(libcdir_param* p, const std::string& v, std::string* why) {
  char* end = nullptr;
  const unsigned long s = strtoul(v.c_str(), &end, 10);
  if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || s > kTimeWindowMax) {
    return refuse(why, "expected whole seconds from 0 to 3600");
  }
  p->time_window = static_cast<int32_t>(s);
  LOG2(LOG2_DBG, "cdir", "time_window=%lu", s);
  return 0;
}

// The most entries a sync may delete: beyond it, it deletes no more.
int set_max_delete(libcdir_param* p, const std::string& v, std::string* why) {
  char* end = nullptr;
  errno = 0;
  const long long n = strtoll(v.c_str(), &end, 10);
  if (v.empty() || !isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || errno != 0) {
    return refuse(why, "expected a whole number of entries");
  }
  p->max_delete = n;
  LOG2(LOG2_DBG, "cdir", "max_delete=%lld", n);
  return 0;
}

struct setting {
  const char* key;
  int (*apply)(libcdir_param*, const std::string& value, std::string* why);
  const char* def;   // the default, as a user would write it
  const char* help;  // one line
};

// Every key `param=` knows, one line each; any other key is refused.
constexpr auto kSettings = std::to_array<setting>({
    {"user_name", set_user_name, "the source's owner", "owner of created entries (a name on the destination)"},
    {"group_name", set_group_name, "the source's group", "group of created entries (a name on the destination)"},
    {"file_mode", set_file_mode, "0644", "permission bits (octal) of created files when the source has none"},
    {"dir_mode", set_dir_mode, "0755", "permission bits (octal) of created directories when the source has none"},
    {"max_rate", set_max_rate, "0", "bytes per second for the whole run, 0 for no limit; units allowed: 10M"},
    {"max_read_timeout", set_max_read_timeout, "300",
     "seconds a remote side may stay silent before the run ends with status 8"},
    {"reconnect_s", set_reconnect_s, "60",
     "seconds a lost connection (or a daemon full of clients) is tried again, with growing waits, before the run "
     "ends with status 8"},
    {"time_window", set_time_window, "by the file systems",
     "seconds two modification times may differ and still count as equal (0 to 3600; 0: whole seconds exactly, "
     "3 where a side keeps coarse times: FAT, exFAT, SMB, NTFS by FUSE)"},
    {"max_delete", set_max_delete, "no limit",
     "a sync deletes at most this many entries; past it, it deletes no more and ends with status 2"},
});

// The words of a table, for "did you mean".
template <typename Table>
std::vector<std::string> words_of(const Table& table) {
  std::vector<std::string> out;
  for (const auto& row : table) out.emplace_back(row.word);
  return out;
}

// " (did you mean PREFIX+WORD?)" for the word nearest to `text`, else
// " (one of: a, b, ...)" listing them all.
std::string suggestion(std::string_view text, const std::vector<std::string>& words, std::string_view prefix) {
  const std::string near = str_closest_word(text, words);
  if (!near.empty()) return ": did you mean " + std::string(prefix) + near + "?";
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : ", ") + w;
  return " (one of: " + all + ")";
}

// Why a filter pattern (without its "-") cannot work, or null: an empty
// pattern, a tab (the lists' separator), or a "[" set that is empty or
// never closed, which would make the item match nothing at all.
const char* pattern_fault(std::string_view pattern) {
  if (pattern.empty()) return "empty pattern";
  if (pattern.find('\t') != std::string_view::npos) return "a pattern cannot hold a tab";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '!') ++j;
    const size_t close = pattern.find(']', j);
    if (close == std::string_view::npos) return "a \"[\" set is never closed (write [[] for a plain \"[\")";
    if (close == j) return "empty \"[]\" set";
    i = close;
  }
  return nullptr;
}

}  // namespace

void libcdir_param_init(libcdir_param* param) { *param = libcdir_param{}; }

int libcdir_set_param_mode(libcdir_param* param, const char* text) {
  for (const mode_word& m : kModes) {
    if (strcmp(text, m.word) != 0) continue;
    param->mode = m.mode;
    if (m.sub_mode >= 0) param->sub_mode = static_cast<uint32_t>(m.sub_mode);
    return 0;
  }
  LOG2(LOG2_ERR, "cdir", "invalid mode [%s]", text);
  const std::string hint = suggestion(text, words_of(kModes), "mode=");
  ERRP_SET(&param->errp, VERR_INVALID_PARAMETER, "unknown mode=%s%s", text, hint.c_str());
  return -1;
}

int libcdir_set_param_flag(libcdir_param* param, const char* text) {
  uint32_t common = 0;  // enumeration bits of both sides
  uint32_t in = 0;      // source-only enumeration bits
  uint32_t out = 0;     // destination-only enumeration bits
  for (const std::string& word : split_words(text, ',')) {
    const auto f = std::find_if(kFlags.begin(), kFlags.end(), [&](const flag_word& w) { return word == w.word; });
    if (f == kFlags.end()) {
      LOG2(LOG2_ERR, "cdir", "invalid param [%s]", word.c_str());
      const std::string hint = suggestion(word, words_of(kFlags), "");
      ERRP_SET(&param->errp, VERR_INVALID_PARAMETER, "unknown flag %s in flag=%s%s", word.c_str(), text, hint.c_str());
      return -1;
    }
    common |= f->common;
    in |= f->in;
    out |= f->out;
    param->trace |= f->trace;
    if (f->other != nullptr) f->other(param);
  }
  param->i_enum.flag = in | common | RDIR_F_BASE;
  param->o_enum.flag = out | common | RDIR_F_BASE;
  param->mfile_opt.del_flag = param->del_mode;
  param->mfile_opt.inplace = param->inplace;
  return 0;
}

int libcdir_set_param_kv(libcdir_param* param, const char* text) {
  for (const std::string& item : split_words(text, '&')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return setting_error(param, "param", item, "expected key=value");
    const std::string key = item.substr(0, eq);
    const std::string value = str_unescape(std::string_view(item).substr(eq + 1));
    const auto known = std::find_if(kSettings.begin(), kSettings.end(), [&](const setting& s) { return key == s.key; });
    if (known == kSettings.end()) {
      LOG2(LOG2_ERR, "cdir", "invalid key=[%s]", key.c_str());
      std::vector<std::string> keys;
      for (const setting& k : kSettings) keys.emplace_back(k.key);
      return setting_error(param, "param", item, "unknown key" + suggestion(key, keys, ""));
    }
    std::string why;
    if (known->apply(param, value, &why) != 0) return setting_error(param, "param", item, why);
  }
  return 0;
}

int libcdir_set_param_bs(libcdir_param* param, const char* text) {
  int64_t bs = 0;
  if (!parse_size(text, &bs) || bs < 1 || bs > INT32_MAX) {
    return setting_error(param, "bs", text, "the block size must be a size of 1 to 2147483647 bytes");
  }
  param->bs = static_cast<int32_t>(bs);
  return 0;
}

int libcdir_set_filter(libcdir_param* param, const char* text) {
  LOG2(LOG2_DBG, "cdir", "filter=[%s]", text);
  std::string file_include, file_exclude, dir_include, dir_exclude;
  for (const std::string& item : split_words(text, ',')) {
    if (item.size() >= kPathMax) return setting_error(param, "filter", item, "an item must be shorter than 4096 bytes");
    std::string pattern = normalise_path(item);
    bool exclude = pattern.starts_with('-');
    if (exclude) pattern.erase(0, 1);
    if (const char* why = pattern_fault(pattern)) return setting_error(param, "filter", item, why);
    bool is_dir = pattern.ends_with('/');
    bool anchored = pattern.starts_with('/');
    std::string entry = (anchored ? "" : "*/") + pattern + (is_dir ? "*\t" : "\t");
    if (is_dir) {
      (exclude ? dir_exclude : dir_include) += entry;
    } else {
      (exclude ? file_exclude : file_include) += entry;
    }
  }
  for (std::string* list : {&file_include, &file_exclude, &dir_include, &dir_exclude}) drop_trailing_tab(*list);
  param->i_enum.include = std::move(file_include);
  param->i_enum.exclude = std::move(file_exclude);
  param->i_enum.dir_include = std::move(dir_include);
  param->i_enum.dir_exclude = std::move(dir_exclude);
  LOG2(LOG2_DBG, "cdir", "file_include_list=[%s]", param->i_enum.include.c_str());
  LOG2(LOG2_DBG, "cdir", "file_exclude_list=[%s]", param->i_enum.exclude.c_str());
  LOG2(LOG2_DBG, "cdir", "dir_include_list=[%s]", param->i_enum.dir_include.c_str());
  LOG2(LOG2_DBG, "cdir", "dir_exclude_list=[%s]", param->i_enum.dir_exclude.c_str());
  return 0;
}

int libcdir_list_modes(const char* text, char* out, size_t out_len) {
  std::string prefix = std::string(text != nullptr ? text : "").substr(0, kModeTextMax - 1);
  if (prefix == "cp") prefix = "copy";
  // Every word `mode=` takes, in its order; "cp" also names the copy
  // family ("copy_..."), so ls_mode=cp lists every copy mode.
  const bool copy_family = prefix == "copy";
  std::string list;
  for (const mode_word& m : kModes) {
    const std::string_view name = m.word;
    const bool listed = name.starts_with(prefix) || (copy_family && name == "cp");
    if (listed && list.size() + name.size() + 1 < kModeListMax) {
      list += name;
      list += '\n';
    }
  }
  if (out == nullptr || out_len == 0) return 0;
  size_t n = std::min(list.size(), out_len - 1);
  memcpy(out, list.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

std::vector<help_row> libcdir_mode_help() {
  std::vector<help_row> rows;
  for (const mode_word& m : kModes) rows.push_back({m.word, "", m.help});
  return rows;
}

std::vector<help_row> libcdir_flag_help() {
  std::vector<help_row> rows;
  for (const flag_word& f : kFlags) rows.push_back({f.word, "off", f.help});
  return rows;
}

std::vector<help_row> libcdir_setting_help() {
  std::vector<help_row> rows;
  for (const setting& k : kSettings) rows.push_back({k.key, k.def != nullptr ? k.def : "", k.help != nullptr ? k.help : ""});
  return rows;
}
