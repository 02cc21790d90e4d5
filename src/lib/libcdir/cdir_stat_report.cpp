// The human summary and the JSON statistics of a run.
#include "libcdir/cdir_stat_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_stat.h"
#include "libpal/err/verr.h"
#include "libpal/string/str_format.h"

namespace {

int64_t get(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }

const char* mode_name(uint32_t mode) {
  // Anything but the three listed modes is reported as "statfs".
  switch (mode) {
    case LIBCDIR_MODE_COPY: return "copy";
    case LIBCDIR_MODE_SYNC: return "sync";
    case LIBCDIR_MODE_LS: return "ls";
    default: return "statfs";
  }
}

std::string count_text(int64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular: "1 entry", but "0 entries" and "2 entries".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "copied     3 files, 1.5G": the label padded so the counts line up.
void add_line(std::string& out, const char* label, const std::string& text) {
  char buf[256];
  // The width of 10 is a minimum: "unchanged" has 9 letters and still lines up, while a label
  // above 10 would push its text to the right. A line beyond the buffer is cut.
  snprintf(buf, sizeof buf, "%-10s %s\n", label, text.c_str());
  out += buf;
}

}  // namespace

std::string cdir_stat_human_summary(libcdir_ctx* ctx) {
  const cdir_stats& s = ctx->stat;
  const double secs = cdir_stat_elapsed(ctx);
  std::string out;
  if (ctx->mode == LIBCDIR_MODE_LS) {
    // A listing counts streams as files. For 4 files and 1 stream in one subdirectory the line
    // starts with "5 files" and ends with "1 directory".
    const int64_t files = get(s.group[CDIR_STAT_PLAIN].enum_count) + get(s.group[CDIR_STAT_STREAM].enum_count);
    add_line(out, "listed", count_text(files, "file", "files") + ", " + str_size_text(get(s.total_size), 0) + " in " +
                                count_text(get(s.enum_dir_count), "directory", "directories"));
  } else {
    if (const int64_t n = cdir_stat_copied(ctx); n != 0) {
      add_line(out, "copied", count_text(n, "file", "files") + ", " + str_size_text(get(s.total_write), 0) + " written");
    }
    // Stream deletions are added to the file count; deletions of ACL entries are not.
    const int64_t deleted = get(s.group[CDIR_STAT_PLAIN].del_count) + get(s.group[CDIR_STAT_STREAM].del_count);
    if (deleted != 0) add_line(out, "deleted", count_text(deleted, "file", "files"));
    if (const int64_t n = get(s.unchanged_count); n != 0) {
      add_line(out, "unchanged", count_text(n, "file", "files") + ", " + str_size_text(get(s.unchanged_size), 0));
    }
    if (const int64_t n = get(s.meta_update_count); n != 0) {
      add_line(out, "updated", count_text(n, "entry", "entries") + " (mode, owner or group only)");
    }
    if (const int64_t n = get(s.del_refused); n != 0) {
      add_line(out, "kept", count_text(n, "entry", "entries") + " that max_delete did not let go");
    }
  }
  // Outside the mode branches, because a listing can fail too, for example on a directory it could
  // not open.
  if (const int64_t n = cdir_failure_count(ctx); n != 0) add_line(out, "failed", count_text(n, "entry", "entries"));
  char dur[64];
  std::string time = str_duration(dur, sizeof dur, secs);
  if (ctx->mode != LIBCDIR_MODE_LS) {
    // The rate covers the bytes written over the whole run time, rounded down: 1000 bytes in 3
    // seconds are 333 per second. A listing has none.
    time += std::string(", ") + str_size_text(static_cast<int64_t>(static_cast<double>(get(s.total_write)) / secs), 0) + "/s";
  }
  add_line(out, "time", time);
  return out;
}

std::string cdir_stat_json(libcdir_ctx* ctx, int exit_status) {
  // The ordered variant keeps the keys in the order they are added; the default json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["mode"] = mode_name(ctx->mode);
  j["exit_status"] = exit_status;
  j["duration_s"] = cdir_stat_elapsed(ctx);
  for (const auto& [name, value] : cdir_stat_counters(ctx)) j[name] = value;
  j["failure_count"] = cdir_failure_count(ctx);
  // Without an indent argument dump() puts no line breaks in the text, so the object stays on one
  // line.
  return j.dump() + "\n";
}

int cdir_stat_json_open(libcdir_ctx* ctx, libcdir_param* param) {
  const bool json = (ctx->trace & LIBCDIR_TRACE_JSON) != 0;
  // Returning with stats_out unset is how the write step learns that no JSON is wanted.
  if (!json && !param->stats) return 0;
  // An explicit stats= wins over the flag: the flag alone means standard output, and the flag with
  // stats=none writes nothing.
  const std::string where = param->stats.value_or("stdout");
  if (where == "none") return 0;
  if (where == "stdout") {
    // A listing without olist= counts as going to standard output.
    const bool listing = ctx->mode == LIBCDIR_MODE_LS && (!param->olist || *param->olist == "stdout");
    const bool traced = (ctx->trace & LIBCDIR_TRACE_FILE_OPS) != 0;
    if (listing || traced || ctx->mode == LIBCDIR_MODE_STATFS) {
      ERRP_SET(&param->errp, VERR_INVALID_PARAMETER, "%s",
               "the JSON statistics would share standard output with the listing or the file_ops trace: "
               "name a file for them with stats=FILE");
      return -1;
    }
    ctx->stats_out.reset(stdout);
    return 0;
  }
  // Mode "w" creates the file or empties an existing one already at this point, well before the
  // counters are written.
  ctx->stats_out.reset(fopen(where.c_str(), "w"));
  if (ctx->stats_out == nullptr) {
    ERRP_SET(&param->errp, os_verr_get(errno), "stats=%s: %s", where.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

void cdir_stat_json_write(libcdir_ctx* ctx, int exit_status) {
  if (ctx->stats_out == nullptr) return;
  const std::string text = cdir_stat_json(ctx, exit_status);
  fwrite(text.data(), 1, text.size(), ctx->stats_out.get());
  fflush(ctx->stats_out.get());
  // Letting go of the stream also makes a second call return at the check above instead of writing
  // the object again.
  ctx->stats_out.reset();
}
