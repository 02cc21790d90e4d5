// Run parameters: defaults and the parsers of the command-line words.
#include "libcdir/param.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_format.h"

namespace {

struct mode_word {
  const char* word;
  uint32_t mode;
  int64_t sub_mode;  // LIBCDIR_SUB_*, or -1: sub_mode stays as it is
};

// Checked in this order. "copy_no_overwrite" has a code of its own: it must
// never replace what the destination holds.
constexpr std::array<mode_word, 13> kModes{{
    {"ls", LIBCDIR_MODE_LS, -1},
    {"statfs", LIBCDIR_MODE_STATFS, -1},
    {"copy_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE},
    {"cp", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE},
    {"copy_diff_size_date", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_DIFF_SIZE_DATE},
    {"copy_newer", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NEWER},
    {"copy_no_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NO_OVERWRITE},
    {"sync_diff_size_date", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE},
    {"sync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE},
    {"sync_diff_size_date_bin", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_BIN},
    {"sync_diff_size_date_hash", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_HASH},
    {"sync_diff_size_date_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_RSYNC},
    {"sync_diff_size_date_auto_hash_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC},
}};


constexpr size_t kPathMax = 4096;      // filter items are cut to fit a path buffer
constexpr size_t kModeTextMax = 256;   // `ls_mode=` value buffer
constexpr size_t kModeListMax = 8192;  // mode list text buffer

// Splits at `sep`, dropping empty words.
std::vector<std::string> split_words(const char* text, char sep) {
  std::vector<std::string> words;
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view word = rest.substr(0, end);
    if (!word.empty()) words.emplace_back(word);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

// Path normalisation of a filter item: trim white space, "\" -> "/", a text
// of slashes only -> "/", no leading "file://", runs of "/" collapsed.
std::string normalise_path(std::string_view item) {
  item = item.substr(0, kPathMax - 1);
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

void drop_trailing_tab(std::string& list) {
  if (!list.empty() && list.back() == '\t') list.pop_back();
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
  return -1;
}

int libcdir_set_param_flag(libcdir_param* param, const char* text) {
  uint32_t common = 0;  // enumeration bits of both sides
  uint32_t in = 0;      // source-only enumeration bits
  uint32_t out = 0;     // destination-only enumeration bits
  for (const std::string& word : split_words(text, ',')) {
    if (word == "acl") {
      common |= RDIR_F_ACL;
    } else if (word == "hardlinks") {
      common |= RDIR_F_HARDLINKS;
    } else if (word == "alt_stream" || word == "xattr") {
      common |= RDIR_F_XATTR;
    } else if (word == "i_rdir") {
      in |= RDIR_F_RECURSIVE;
    } else if (word == "o_rdir") {
      out |= RDIR_F_RECURSIVE;
    } else if (word == "a_rdir") {
      in |= RDIR_F_RECURSIVE;
      out |= RDIR_F_RECURSIVE;
    } else if (word == "sync_reason") {
      param->trace |= LIBCDIR_TRACE_SYNC_REASON;
    } else if (word == "file_ops") {
      param->trace |= LIBCDIR_TRACE_FILE_OPS;
    } else if (word == "dry_run") {
      param->trace |= LIBCDIR_TRACE_FILE_OPS | LIBCDIR_TRACE_DRY_RUN;
    } else if (word == "progress") {
      param->trace |= LIBCDIR_TRACE_SHOW_PROGRESS;
    } else if (word == "summary") {
      param->trace |= LIBCDIR_TRACE_SHOW_SUMMARY;
    } else if (word == "counters") {
      param->trace |= LIBCDIR_TRACE_COUNTERS;
    } else if (word == "json") {
      param->trace |= LIBCDIR_TRACE_JSON;
    } else if (word == "debug") {
      param->trace |= LIBCDIR_TRACE_DEBUG;
    } else if (word == "del_directly") {
      param->del_mode = 0;
    } else if (word == "inplace") {
      param->inplace = 1;
    } else {
      LOG2(LOG2_ERR, "cdir", "invalid param [%s]", word.c_str());
      return -1;
    }
  }
  param->i_enum.flag = in | common | RDIR_F_BASE;
  param->o_enum.flag = out | common | RDIR_F_BASE;
  param->mfile_opt.del_flag = param->del_mode;
  param->mfile_opt.inplace = param->inplace;
  return 0;
}

int libcdir_set_param_kv(libcdir_param* param, const char* text) {
  auto map = str_get_key_val_map(text, "&", "=", true);
  if (!map) return 0;
  for (const auto& [key, value] : *map) {
    const char* v = value.c_str();
    if (key == "user_name") {
      param->default_uname = value;
      LOG2(LOG2_DBG, "cdir", "default_uname=[%s]", v);
    } else if (key == "group_name") {
      param->default_gname = value;
      LOG2(LOG2_DBG, "cdir", "default_gname=[%s]", v);
    } else if (key == "file_mode") {
      param->default_fmode = static_cast<uint32_t>(strtoul(v, nullptr, 8));
      LOG2(LOG2_DBG, "cdir", "default_fmode=0%o [%s]", param->default_fmode, v);
    } else if (key == "dir_mode") {
      param->default_dmode = static_cast<uint32_t>(strtoul(v, nullptr, 8));
      LOG2(LOG2_DBG, "cdir", "default_dmode=0%o [%s]", param->default_dmode, v);
    } else if (key == "max_rate") {
      param->max_rate = static_cast<int32_t>(str_size_parse(v));
      LOG2(LOG2_DBG, "cdir", "max_rate=%lld [%s]", static_cast<long long>(param->max_rate), v);
    } else if (key == "max_read_timeout") {
      // The longest silence of a remote side before the run gives up; the
      // default suits slow links, a shorter one ends a stalled run sooner.
      char* end = nullptr;
      unsigned long s = strtoul(v, &end, 10);
      if (end == v || *end != '\0' || s < 1 || s > 86400) {
        LOG2(LOG2_ERR, "cdir", "invalid max_read_timeout=[%s]", v);
      } else {
        param->max_read_timeout = static_cast<uint32_t>(s);
        LOG2(LOG2_DBG, "cdir", "max_read_timeout=%lu", s);
      }
    } else if (key == "max_delete") {
      // The most entries a sync may delete: beyond it, it deletes no more.
      char* end = nullptr;
      errno = 0;
      long long n = strtoll(v, &end, 10);
      if (!isdigit(static_cast<unsigned char>(v[0])) || *end != '\0' || errno != 0) {
        LOG2(LOG2_ERR, "cdir", "invalid max_delete=[%s]", v);
        return -1;
      }
      param->max_delete = n;
      LOG2(LOG2_DBG, "cdir", "max_delete=%lld", n);
    } else {
      LOG2(LOG2_ERR, "cdir", "invalid key=[%s]", key.c_str());
    }
  }
  return 0;
}

int libcdir_set_filter(libcdir_param* param, const char* text) {
  LOG2(LOG2_DBG, "cdir", "filter=[%s]", text);
  std::string file_include, file_exclude, dir_include, dir_exclude;
  for (const std::string& item : split_words(text, ',')) {
    std::string pattern = normalise_path(item);
    bool exclude = pattern.starts_with('-');
    if (exclude) pattern.erase(0, 1);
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
