// Run statistics: per-kind counting, the progress line, the console summary,
// the log dump and the failure test.
#include "libcdir/cdir_stat.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libcdir/cdir_ctx.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/basic/term_colour.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_format.h"

namespace {

// Terminal escape sequences: white text, then bold reversed red, then a reset to the terminal's
// defaults.
constexpr const char* kPlainColour = "\033[37m";
constexpr const char* kFailColour = "\033[01;07;31m";
constexpr const char* kColourEnd = "\033[0m";

bool is_copy_or_sync(uint32_t mode) { return mode == LIBCDIR_MODE_COPY || mode == LIBCDIR_MODE_SYNC; }

// The enumeration flags decide whether the stream and ACL counters are shown and whether their
// failures count, so the summary and the failure sum both ask these two helpers.
bool has_streams(const libcdir_ctx* ctx) { return (ctx->i_enum_flag & RDIR_F_XATTR) != 0; }

bool has_acls(const libcdir_ctx* ctx) { return (ctx->i_enum_flag & RDIR_F_ACL) != 0; }

// A relaxed load orders nothing between counters: two values read while workers still run may
// belong to slightly different moments.
int64_t get(const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // vsnprintf cuts a longer text to 511 characters, which would also lose the closing line break.
  // The callers pass a short counter name and a number or a short text.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// One line of the summary and the dump: its text and whether it is a
// failure counter that is not 0.
struct stat_line {
  std::string text;
  // Picks the failure colour on a terminal and the warning level in the log.
  bool alarm = false;
};

void add(std::vector<stat_line>& out, std::string text) { out.push_back({std::move(text), false}); }

// Meant for counters where anything but 0 is bad news: a value of 2 raises the alarm, 0 does not.
// Ordinary amounts go through add or add_size, which leave it off.
void add_count(std::vector<stat_line>& out, const char* name, int64_t value) {
  out.push_back({format("%s=%lld\n", name, static_cast<long long>(value)), value != 0});
}

void add_size(std::vector<stat_line>& out, const char* name, int64_t value) {
  add(out, format("%s=%lld (%s)\n", name, static_cast<long long>(value), str_size_text(value, 0)));
}

// Adds up both sides and both kinds: 2 files and 1 directory dropped from the source listing plus
// 1 file from the destination's give 4.
int64_t dropped_unsupported(const libcdir_ctx* ctx) {
  const str_2_stat_opt& a = ctx->src.parse;
  const str_2_stat_opt& b = ctx->dst.parse;
  return static_cast<int64_t>(a.drop_files + a.drop_dirs + b.drop_files + b.drop_dirs);
}

// Entries of a listing that named a path outside their directory (a
// hostile or broken peer): dropped, and each one counts as a failure.
int64_t bad_names(const libcdir_ctx* ctx) {
  return static_cast<int64_t>(ctx->src.parse.bad_names + ctx->dst.parse.bad_names);
}

// The lines shared by the console summary and the log dump, in order.
std::vector<stat_line> summary_lines(libcdir_ctx* ctx) {
  const cdir_stats& s = ctx->stat;
  const cdir_stat_group& plain = s.group[CDIR_STAT_PLAIN];
  const cdir_stat_group& stream = s.group[CDIR_STAT_STREAM];
  const cdir_stat_group& acl = s.group[CDIR_STAT_ACL];
  const bool cs = is_copy_or_sync(ctx->mode);
  const bool streams = has_streams(ctx);
  const bool acls = has_acls(ctx);
  // Read once, so that both rates and total_time rest on the same duration. It is above 0, which
  // the divisions below need.
  const double secs = cdir_stat_elapsed(ctx);
  std::vector<stat_line> out;
  if (cs) {
    add(out, format("total_open=%lld\n", static_cast<long long>(get(s.total_open))));
    add_size(out, "total_read", get(s.total_read));
    add_size(out, "total_write", get(s.total_write));
    add(out, format("meta_update_count=%lld\n", static_cast<long long>(get(s.meta_update_count))));
  }
  // Successful deletions are normal work in a sync and are added without alarm; only the failed
  // ones can raise it.
  if (ctx->mode == LIBCDIR_MODE_SYNC) {
    add(out, format("sync_del_count=%lld\n", static_cast<long long>(get(plain.del_count))));
    add_count(out, "sync_del_fail_count", get(plain.del_fail_count));
    if (streams) {
      add(out, format("sync_del_stream_xattr_count=%lld\n", static_cast<long long>(get(stream.del_count))));
      add_count(out, "sync_del_stream_xattr_fail_count", get(stream.del_fail_count));
    }
    if (acls) {
      add(out, format("sync_del_acl_count=%lld\n", static_cast<long long>(get(acl.del_count))));
      add_count(out, "sync_del_acl_fail_count", get(acl.del_fail_count));
    }
  }
  // Rates are shown for a copy only. With 10 files opened in 4 seconds file_rate is 2.50;
  // trans_rate drops the fraction of a byte before it is turned into text.
  if (ctx->mode == LIBCDIR_MODE_COPY) {
    add(out, format("trans_rate=%s\n", str_size_text(static_cast<int64_t>(get(s.total_write) / secs), 0)));
    add(out, format("file_rate=%.2f\n", static_cast<double>(get(s.total_open)) / secs));
  }
  if (cs) {
    add_count(out, "o_dir_fail_count", get(s.o_dir_fail_count));
    add_count(out, "i_fail_count", get(plain.i_fail_count));
    add_count(out, "o_fail_count", get(plain.o_fail_count));
    if (streams) {
      add_count(out, "i_stream_xattr_fail_count", get(stream.i_fail_count));
      add_count(out, "o_stream_xattr_fail_count", get(stream.o_fail_count));
    }
    if (acls) {
      add_count(out, "i_acl_fail_count", get(acl.i_fail_count));
      add_count(out, "o_acl_fail_count", get(acl.o_fail_count));
    }
  }
  // From here on the lines do not depend on the mode; only the stream pair still depends on the
  // enumeration flags.
  add(out, format("enum_file_count=%lld\n", static_cast<long long>(get(plain.enum_count))));
  add_size(out, "enum_file_size", get(plain.enum_size));
  if (streams) {
    add(out, format("enum_stream_xattr_count=%lld\n", static_cast<long long>(get(stream.enum_count))));
    add_size(out, "enum_stream_xattr_size", get(stream.enum_size));
  }
  add(out, format("enum_dir_count=%lld\n", static_cast<long long>(get(s.enum_dir_count))));
  add_count(out, "open_dir_fail_count", get(s.open_dir_fail_count));
  add_count(out, "i_drop_name_too_long_count", get(s.i_drop_name_too_long_count));
  add_count(out, "o_drop_name_too_long_count", get(s.o_drop_name_too_long_count));
  add_count(out, "o_drop_name_unsupport_count", dropped_unsupported(ctx));
  add_count(out, "bad_name_count", bad_names(ctx));
  char dur[64];
  add(out, format("total_time=%s\n", str_duration(dur, sizeof dur, secs)));
  return out;
}

// Turns the -1 of an invalid name into a null pointer, so that the counting functions skip the
// entry instead of indexing the group array with it.
cdir_stat_group* group_of(libcdir_ctx* ctx, bool escaped, const char* name) {
  int g = cdir_stat_group_of(ctx, escaped, name);
  return g < 0 ? nullptr : &ctx->stat.group[g];
}

}  // namespace

int cdir_stat_group_of(libcdir_ctx* ctx, bool escaped, const char* name) {
  // With neither kind enumerated the name is not looked at, which spares the unescaping and
  // splitting for each counted entry.
  if ((ctx->i_enum_flag & (RDIR_F_XATTR | RDIR_F_ACL)) == 0) return CDIR_STAT_PLAIN;
  // Declared outside the branch because the parts below are views into its buffer and must not
  // outlive it.
  std::string raw;
  const char* zz = name;
  if (escaped) {
    raw = str_unescape(name);
    raw.append(2, '\0');  // the parts stay terminated even for a malformed name
    zz = raw.c_str();
  }
  // One part, "f", is plain. Three parts are sorted by the middle one: "f\0P\0security.capability"
  // is a stream entry, and "A" in the middle makes an ACL. Two parts, or an unknown middle part,
  // fall through to the error.
  std::vector<std::string_view> parts = os_pathzz_split(zz, 3);
  if (parts.size() == 1) return CDIR_STAT_PLAIN;
  if (parts.size() == 3 && (parts[1] == "S" || parts[1] == "X" || parts[1] == "P")) return CDIR_STAT_STREAM;
  if (parts.size() == 3 && parts[1] == "A") return CDIR_STAT_ACL;
  // The name is logged as it was passed in, so an already zero-separated one shows only its first
  // part.
  LOG2(LOG2_ERR, "cdir", "invalid type=%d [%s]", static_cast<int>(parts.size()), name);
  return -1;
}

void cdir_stat_enum_file(libcdir_ctx* ctx, bool escaped, const char* name, int64_t size) {
  // Count and size are two separate atomic updates: a reader in between may see the entry without
  // its bytes.
  if (cdir_stat_group* g = group_of(ctx, escaped, name)) {
    g->enum_count += 1;
    g->enum_size += size;
  }
}

// The source and destination failures counted here and in the next function are also what
// cdir_stat_copied subtracts, so counting one file twice would lower the number of copied files as
// well.
void cdir_stat_i_fail(libcdir_ctx* ctx, bool escaped, const char* name) {
  if (cdir_stat_group* g = group_of(ctx, escaped, name)) g->i_fail_count += 1;
}

void cdir_stat_o_fail(libcdir_ctx* ctx, bool escaped, const char* name) {
  if (cdir_stat_group* g = group_of(ctx, escaped, name)) g->o_fail_count += 1;
}

void cdir_stat_del(libcdir_ctx* ctx, bool escaped, const char* name) {
  if (cdir_stat_group* g = group_of(ctx, escaped, name)) g->del_count += 1;
}

void cdir_stat_del_fail(libcdir_ctx* ctx, bool escaped, const char* name) {
  if (cdir_stat_group* g = group_of(ctx, escaped, name)) g->del_fail_count += 1;
}

double cdir_stat_elapsed(libcdir_ctx* ctx) {
  double secs = static_cast<double>(os_clock_ms() - ctx->start_ms) / 1000.0;
  // Callers divide by the result, so a zero or negative difference becomes one millisecond. 1500
  // ms give 1.5.
  return secs <= 0 ? 0.001 : secs;
}

void cdir_stat_progress(libcdir_ctx* ctx) {
  if (ctx->opened.load() == 0 || ctx->ui_mode != 1 || (ctx->trace & LIBCDIR_TRACE_SHOW_PROGRESS) == 0) return;
  cdir_progress_tick(ctx, false);
}

void cdir_stat_files_begin(libcdir_ctx* ctx, int64_t files, int64_t bytes) {
  cdir_stats& s = ctx->stat;
  // The marks remember the running totals at the start, so the directory's own share is the
  // difference: with a mark of 1000 and total_write at 1500, it has written 500 bytes so far.
  s.cur_write_mark = get(s.total_write);
  s.cur_open_mark = get(s.total_open);
  s.cur_size = bytes;
  s.cur_files = files;
}

void cdir_stat_files_end(libcdir_ctx* ctx) {
  cdir_stats& s = ctx->stat;
  if (!cdir_need_exit(ctx)) {  // a stopped directory is not done
    s.done_files += get(s.cur_files);
    s.done_size += get(s.cur_size);
  }
  // Cleared for a stopped directory too, so that it no longer appears as the one being handled.
  s.cur_files = 0;
  s.cur_size = 0;
}

int64_t cdir_stat_file_failures(libcdir_ctx* ctx) {
  int64_t n = 0;
  // Takes all three groups whatever the mode or the enumeration flags are, and no directory
  // failures. cdir_failure_count is the wider sum that follows the mode.
  for (const cdir_stat_group& g : ctx->stat.group) n += get(g.i_fail_count) + get(g.o_fail_count);
  return n;
}

int64_t cdir_stat_copied(libcdir_ctx* ctx) {
  // 10 files sent with 3 failures give 7. The lower bound keeps the result from going negative
  // when failures outnumber the files sent. A dry run does not raise sent_count, so it reports 0.
  return std::max<int64_t>(get(ctx->stat.sent_count) - cdir_stat_file_failures(ctx), 0);
}

std::vector<std::pair<std::string, int64_t>> cdir_stat_counters(libcdir_ctx* ctx) {
  const cdir_stats& s = ctx->stat;
  const cdir_stat_group& plain = s.group[CDIR_STAT_PLAIN];
  const cdir_stat_group& stream = s.group[CDIR_STAT_STREAM];
  // These names become the keys of the JSON object, so each must stay unique, or a later value
  // would replace an earlier one. The ACL group has no entry here; its failures reach the JSON
  // only through the failure sum.
  return {
      {"total_open", get(s.total_open)},
      {"total_read", get(s.total_read)},
      {"total_write", get(s.total_write)},
      {"meta_update_count", get(s.meta_update_count)},
      {"copied_count", cdir_stat_copied(ctx)},
      {"unchanged_count", get(s.unchanged_count)},
      {"unchanged_size", get(s.unchanged_size)},
      {"sync_del_count", get(plain.del_count)},
      {"sync_del_fail_count", get(plain.del_fail_count)},
      {"sync_del_stream_xattr_count", get(stream.del_count)},
      {"sync_del_stream_xattr_fail_count", get(stream.del_fail_count)},
      {"sync_del_planned_count", get(s.del_planned)},
      {"sync_del_refused_count", get(s.del_refused)},
      {"o_dir_fail_count", get(s.o_dir_fail_count)},
      {"i_fail_count", get(plain.i_fail_count)},
      {"o_fail_count", get(plain.o_fail_count)},
      {"i_stream_xattr_fail_count", get(stream.i_fail_count)},
      {"o_stream_xattr_fail_count", get(stream.o_fail_count)},
      {"enum_file_count", get(plain.enum_count)},
      {"enum_file_size", get(plain.enum_size)},
      {"enum_stream_xattr_count", get(stream.enum_count)},
      {"enum_stream_xattr_size", get(stream.enum_size)},
      {"enum_dir_count", get(s.enum_dir_count)},
      {"total_size", get(s.total_size)},
      {"open_dir_fail_count", get(s.open_dir_fail_count)},
      {"i_drop_name_too_long_count", get(s.i_drop_name_too_long_count)},
      {"o_drop_name_too_long_count", get(s.o_drop_name_too_long_count)},
      {"o_drop_name_unsupport_count", dropped_unsupported(ctx)},
      {"bad_name_count", bad_names(ctx)},
  };
}

void cdir_stat_print_summary(libcdir_ctx* ctx) {
  // Asked once for all lines, so the output is either wholly coloured or wholly plain.
  const bool colour = term_colour_stderr();
  for (const stat_line& l : summary_lines(ctx)) {
    if (!colour) {
      fputs(l.text.c_str(), stderr);
      continue;
    }
    // The text already ends in a line break, so the reset is written at the start of the following
    // line.
    fprintf(stderr, "%s%s%s", l.alarm ? kFailColour : kPlainColour, l.text.c_str(), kColourEnd);
  }
  fflush(stderr);
}

void libcdir_dump_stat(libcdir_ctx* ctx) {
  for (const stat_line& l : summary_lines(ctx)) {
    LOG2(l.alarm ? LOG2_WARN : LOG2_DBG, "cdir", "%s", l.text.c_str());
  }
}

int64_t cdir_failure_count(libcdir_ctx* ctx) {
  const cdir_stats& s = ctx->stat;
  const cdir_stat_group& plain = s.group[CDIR_STAT_PLAIN];
  const cdir_stat_group& stream = s.group[CDIR_STAT_STREAM];
  const cdir_stat_group& acl = s.group[CDIR_STAT_ACL];
  const bool streams = has_streams(ctx);
  const bool acls = has_acls(ctx);
  // Failures that can occur in any mode come first; the blocks below add those of the mode. A sync
  // passes through both: 1 unreadable directory, 2 source failures and 1 failed deletion give 4,
  // while a copy would leave out the deletion. A failure counter added to the summary has to be
  // added here too if it should affect the outcome of the run.
  int64_t n = get(s.open_dir_fail_count) + bad_names(ctx) + get(s.i_drop_name_too_long_count) +
              get(s.o_drop_name_too_long_count);
  if (is_copy_or_sync(ctx->mode)) {
    n += get(s.o_dir_fail_count) + get(plain.i_fail_count) + get(plain.o_fail_count);
    if (streams) n += get(stream.i_fail_count) + get(stream.o_fail_count);
    // An ACL that could not be kept is a warning like any other entry.
    if (acls) n += get(acl.i_fail_count) + get(acl.o_fail_count);
  }
  if (ctx->mode == LIBCDIR_MODE_SYNC) {
    n += get(plain.del_fail_count);
    if (streams) n += get(stream.del_fail_count);
    if (acls) n += get(acl.del_fail_count);
  }
  return n;
}

// Testing the sum is enough because failures are counted upwards from 0, so the terms cannot
// cancel each other out.
bool cdir_has_failures(libcdir_ctx* ctx) { return cdir_failure_count(ctx) != 0; }
