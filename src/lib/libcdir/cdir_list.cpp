// List lines of `mode=ls` and the statfs report.
#include "libcdir/cdir_list.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_walk.h"
#include "liblog/log2.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_format.h"

namespace {

// Turns parsed directory entries into output lines, and the figures of a file system into a text
// report. The handlers for files and streams pass entries to list_add_log_file, where
// cdir_list_line builds the whole line before write_out sends it; the handler for directories
// builds its own line. An empty line stands for an entry that is not listed, so write_out drops
// it.
void write_out(libcdir_ctx* ctx, const std::string& line) {
  if (ctx->list_out == nullptr || line.empty()) return;
  fwrite(line.data(), 1, line.size(), ctx->list_out.get());
}

// Appends printf-style text to `out`.
template <typename... Args>
void append_fmt(std::string* out, const char* fmt, Args... args) {
  // snprintf returns the length the full text would have, so a longer result is cut to the 127
  // characters that fit, and a negative result appends nothing. Text of unknown length, such as a
  // volume name, is appended directly instead.
  char buf[128];
  int n = snprintf(buf, sizeof buf, fmt, args...);
  if (n > 0) out->append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

}  // namespace

int cdir_list_line(const std::string& dir, const mstat_item& item, std::string* out) {
  out->clear();
  const std::string zz = str_unescape(item.name);
  const auto parts = os_pathzz_split(zz.c_str(), 3);
  if (parts.empty() || parts.size() == 2) {
    LOG2(LOG2_ERR, "cdir", "path [%s] invalid", item.name.c_str());
    return -1;
  }
  std::string path = os_path_join(dir, parts[0]);
  if (path.size() >= CDIR_PATH_MAX) {
    LOG2(LOG2_ERR, "cdir", "dir=[%s] name=[%s] err: too long\n", dir.c_str(), item.name.c_str());
    return -1;
  }
  if (!item.link.empty()) {
    const char* kind = (item.type & OS_TYPE_F_JUNCTION) ? "junction" : "link";
    *out = path;
    out->append(" -> ");
    out->append(str_unescape(item.link));
    out->append(" [").append(kind).append("]\n");
    return 0;
  }
  if (parts.size() == 1) {
    *out = std::move(path);
    out->push_back('\n');
    return 0;
  }
  const std::string_view kind = parts[1];
  const std::string_view name = parts[2];
  if (kind == "X" || kind == "P") {
    *out = std::move(path);
    out->push_back(':');
    out->append(name);
    out->push_back('\n');
    return 0;
  }
  if (kind == "S") {
    constexpr std::string_view kData = ":$DATA";
    std::string_view stream = name;
    if (stream.size() >= kData.size() && stream.substr(stream.size() - kData.size()) == kData) {
      stream.remove_suffix(kData.size());
    }
    *out = std::move(path);
    out->append(stream);
    out->push_back('\n');
    return 0;
  }
  if (kind == "A") return 0;  // ACLs are not listed
  LOG2(LOG2_ERR, "cdir", "path_type [%.*s] invalid", static_cast<int>(kind.size()), kind.data());
  return -1;
}

int list_add_log_file(libcdir_ctx* ctx, const rdir_stat* rec, const mstat_item& item) {
  if (ctx->list_out == nullptr) return 0;
  std::string line;
  if (cdir_list_line(rec->idir, item, &line) < 0) return -1;
  write_out(ctx, line);
  return 0;
}

void cdir_list_dir_entered(libcdir_ctx* ctx, const char* text, rdir_stat* /*rec*/) {
  if (ctx->list_out == nullptr || text == nullptr) return;
  std::string line(text);
  line.append("/\n");
  write_out(ctx, line);
}

void cdir_list_files(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  if (ctx->list_out == nullptr || !rec->hstat_file) return;
  size_t count = 0;
  const auto& items = mstat_get_item(rec->hstat_file.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return;
    // The result is ignored on purpose of the loop: an entry that was skipped and logged does not
    // end the listing.
    list_add_log_file(ctx, rec, items[i]);
  }
}

void cdir_list_dir_streams(libcdir_ctx* ctx, const char* /*text*/, rdir_stat* rec) {
  if (ctx->list_out == nullptr || !rec->hstat_dir) return;
  size_t count = 0;
  const auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    // The type also carries flag bits such as OS_TYPE_F_JUNCTION, so it is masked before the
    // comparison.
    if ((items[i].type & OS_TYPE_MASK) == OS_TYPE_FILE) list_add_log_file(ctx, rec, items[i]);
  }
}

std::string cdir_fs_flags_text(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {0x1, "readonly,"}, {0x2, "unicode,"},  {0x4, "case_name,"},
      {0x8, "case_search,"}, {0x10, "streams,"}, {0x40, "acls,"},
      {0x80, "hard_links,"}, {0x20, "xattr,"}, {0x8000, "windows,"},
  };
  std::string text;
  // The table order sets the text order, which is not the bit order: 0x60 gives "acls,xattr". Each
  // name brings its own comma, and the last one is removed afterwards.
  for (const auto& n : kNames) {
    if (flags & n.bit) text.append(n.name);
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string cdir_statfs_text(const os_statfs_rec& fs, const std::string& vol_name) {
  std::string out = "fs=[" + fs.fs_type + "]\n";
  out += "vol_name=[" + vol_name + "]\n";
  append_fmt(&out, "name_len=%d\n", static_cast<int>(fs.name_max));
  out += "flags=";
  append_fmt(&out, "0x%x", fs.flags);
  out += " (" + cdir_fs_flags_text(fs.flags) + ")\n";
  const auto line = [&out](const char* key, const char* sep, int64_t bytes) {
    append_fmt(&out, "%s=%" PRIu64 "%s(", key, static_cast<uint64_t>(bytes), sep);
    out += str_size_text(bytes, 0);
    out += ")\n";
  };
  line("avail_bytes", "", fs.avail_bytes);
  line("free_bytes", " ", fs.free_bytes);
  line("total_bytes", " ", fs.total_bytes);
  return out;
}

int cdir_statfs_print(libcdir_ctx* ctx) {
  const std::string text = cdir_statfs_text(ctx->src.statfs, std::string());
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  return 0;
}
