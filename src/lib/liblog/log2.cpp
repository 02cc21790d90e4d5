// The logging core: composes one line per call under the context's lock and
// hands it to the enabled sinks (console here; file, syslog and binary
// records through the sink set of log2_sink.h).
#include "liblog/log2.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/time.h>

#include "liblog/log2_ctx.h"
#include "liblog/log_escape.h"
#include "liblog/log2_setup.h"
#include "libpal/basic/errno_text.h"
#include "libpal/basic/thread_name.h"

namespace {

// Takes a log call from its arguments to the sinks. log2_vprint saves errno, offers the call to a
// redirect, filters it by threshold and re-entry, formats the message and passes it to compose,
// which builds the line under the context's mutex and dispatches it. Settings read on the way are
// atomics, while the sinks, the recent text and the file path are guarded by the mutex. Whoever
// holds it around sink code also records its thread as owner, so that a log call made by a sink is
// dropped instead of locking again. Sinks are created by the installed factory at the first sink
// setting.
constexpr size_t kLineMax = 8192;
constexpr size_t kRecentMax = 1024;

// kCreated means that a mere use made the default context, so a set-up may still adopt it. After
// kInitialised, set-ups get separate contexts.
enum class DefaultState { kNone, kCreated, kInitialised };

// The process-wide default context and its state. The context is created on
// first use and never freed, so a late log call from a detached thread finds
// a closed context rather than freed memory. Creation is atomic: two threads
// logging first at the same time get the same context.
std::atomic<log2_ctx*> g_default{nullptr};
std::atomic<DefaultState> g_default_state{DefaultState::kNone};
// Set once by log2_exit and never cleared. It turns away only log calls made with a null context.
std::atomic<bool> g_closed{false};
std::atomic<bool> g_self_trace{false};
std::atomic<log2_sinks_factory> g_sinks_factory{nullptr};

log2_ctx* default_ctx() {
  log2_ctx* c = g_default.load();
  if (c != nullptr) return c;
  auto fresh = std::make_unique<log2_ctx>();
  // On failure the exchange loads the winner's pointer into `c`, which is what the last line
  // returns.
  if (g_default.compare_exchange_strong(c, fresh.get())) {
    DefaultState none = DefaultState::kNone;
    // Moves the state only from kNone, so a kInitialised stored meanwhile by another thread is not
    // set back.
    g_default_state.compare_exchange_strong(none, DefaultState::kCreated);
    return fresh.release();
  }
  return c;  // another thread won; ours is dropped
}

log2_ctx* resolve(log2_ctx* ctx) { return ctx ? ctx : default_ctx(); }

// NO_COLOR (no-color.org) set and not empty keeps colours off the console,
// whatever the flags say: a service's standard error goes to a journal.
bool no_colour_env() {
  static const bool off = [] {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
  }();
  return off;
}

// Null means the line is printed plain, which applies to info (6) and to levels outside 2 to 8.
const char* colour_of(int level) {
  static const char* const kColours[] = {"\033[01;07;31m", "\033[01;31m", "\033[01;33m", "\033[07;37m",
                                         nullptr,          "\033[36m",    "\033[32m"};
  if (level < 2 || level > 8) return nullptr;
  return kColours[level - 2];
}

// `max` limits the whole of `to`, so prefixes use up room for the message: with 8100 bytes present
// and a limit of 8191, at most 91 more are added. strnlen stops reading there too.
void append_cut(std::string& to, const char* text, size_t max) {
  size_t room = to.size() < max ? max - to.size() : 0;
  to.append(text, strnlen(text, room));
}

// Keeps `recent` below kRecentMax and made of whole lines. With 1000 bytes stored and a new line
// of 100, leading lines totalling at least 100 bytes go first, so the result is at most 1000
// again. A line of 1024 bytes or more is not kept.
void append_recent(log2_ctx* c, const std::string& line) {
  if (line.size() >= kRecentMax) return;
  std::string& r = c->recent;
  if (r.size() + line.size() >= kRecentMax) {
    // Drop whole leading lines until the new line's size has been freed.
    size_t freed = 0;
    while (freed < line.size()) {
      size_t nl = r.find('\n', freed);
      if (nl == std::string::npos) return;  // cannot be fitted: keep as is
      freed = nl + 1;
    }
    r.erase(0, freed);
  }
  r += line;
}

// Hands a finished line to the sinks. Runs under the context's lock.
void dispatch(log2_ctx* c, const log2_sink_line& l) {
  const uint32_t level_word = l.level_word;
  const char* tag = l.tag;
  const std::string_view line = l.text;
  int level = static_cast<int>(level_word & 0xff);
  if (c->threshold.load() < level) return;
  char tag_field[256];
  snprintf(tag_field, sizeof tag_field, "%s", tag ? tag : "");
  log2_hook normal = c->normal_hook.load(), error = c->error_hook.load();
  if (normal && error) (level < 5 ? error : normal)(level, tag_field, line.data(), int(line.size()));
  if (c->console_on.load() && c->console_threshold.load() >= level) {
    // A name a peer chose must not move the cursor or start a line.
    const std::string shown = log_line_escape(line);
    const char* colour = (c->flags.load() & LOG2_FLAG_COLOUR) && !no_colour_env() ? colour_of(level) : nullptr;
    if (colour) {
      fprintf(stderr, "%s%s\033[0m", colour, shown.c_str());
    } else {
      fwrite(shown.data(), 1, shown.size(), stderr);
    }
    fflush(stderr);
  }
  if (c->sinks && c->file_on.load()) c->sinks->file_write(l);
  if (c->sinks && c->syslog_on.load()) c->sinks->syslog_write(l);
  append_recent(c, std::string(line));
  if ((level_word & ~uint32_t(LOG2_F_ERRNO | LOG2_F_BSVNET)) == LOG2_CRIT) {
    fflush(nullptr);
    _exit(1);
  }
}

// Needs the context's lock, because the function prefix also goes into msg_only. The other
// prefixes go into `line` alone.
void append_prefix(log2_ctx* c, std::string& line, const char* file, int lineno, const char* func) {
  uint32_t flags = c->flags.load();
  char buf[512];
  if (flags & (LOG2_FLAG_TIME | LOG2_FLAG_TIME_MS)) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    // Whole seconds win when both time flags are set.
    if (flags & LOG2_FLAG_TIME) {
      snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
      snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
    }
    line += buf;
  }
  if (flags & LOG2_FLAG_TID) {
    snprintf(buf, sizeof buf, "[%u] ", unsigned(os_thread_id()));
    line += buf;
  }
  if (flags & LOG2_FLAG_TID_NAME) line.append("[").append(os_thread_name_get()).append("] ");
  if (flags & LOG2_FLAG_FILE) {
    const char* shown = file ? file : "";
    if (flags & LOG2_FLAG_FILE_SHORT) {
      // Moves `shown` past each separator, so "src/a/b.cpp" ends up as "b.cpp".
      for (const char* p = shown; *p; ++p) {
        if (*p == '/' || *p == '\\') shown = p + 1;
      }
    }
    snprintf(buf, sizeof buf, "[%s:%d] ", shown, lineno);
    line += buf;
  }
  if ((flags & LOG2_FLAG_FUNC) && func != nullptr) {
    snprintf(buf, sizeof buf, "%s(): ", func);
    line += buf;
    c->msg_only += buf;
  }
}

// Composes and dispatches one line. `text` is the formatted message, or null
// when formatting failed.
int32_t compose(log2_ctx* c, uint32_t level_word, const char* tag, const char* file, int lineno,
                const char* func, const char* text, int32_t result, int saved_errno) {
  // Raised before waiting for the lock, so busy also counts waiting threads. Only `owner` tells
  // who is inside, which is why admit() checks both.
  c->busy.fetch_add(1);
  {
    std::lock_guard lock(c->mu);
    c->owner.store(os_thread_id());
    // msg_only lives in the context and still holds the previous line. It must be emptied before
    // append_prefix adds to it.
    c->msg_only.clear();
    std::string line;
    line.reserve(256);
    append_prefix(c, line, file, lineno, func);
    const char* msg = text ? text : "!!! vasprintf faild not msg !!!";
    append_cut(c->msg_only, msg, kLineMax - 1);
    append_cut(line, msg, kLineMax - 1);
    std::string message;  // for the binary records: no prefixes at all
    append_cut(message, msg, kLineMax - 1);
    // Added after the cut, so the error text survives even when the message fills the limit.
    if (level_word & LOG2_F_ERRNO) {
      char err[512];
      os_errno_str(saved_errno, err, sizeof err);
      for (std::string* s : {&line, &c->msg_only, &message}) {
        *s += err;
        *s += "\n";
      }
    }
    log2_sink_line l{level_word, tag, file, lineno, func, message, {}, {}, c->flags.load()};
    // Runs before the text fields are filled and before dispatch, so binary records get the bare
    // message, and lines with LOG2_F_BSVONLY reach them too.
    if (c->sinks) c->sinks->record(l);
    if (!(level_word & LOG2_F_BSVONLY)) {
      // Each dispatched line ends with a newline, and append_recent relies on that to find line
      // borders.
      if (line.empty() || line.back() != '\n') line += '\n';
      if (c->msg_only.empty() || c->msg_only.back() != '\n') c->msg_only += '\n';
      l.msg_only = c->msg_only;
      l.text = line;
      dispatch(c, l);
    }
    c->owner.store(0);
  }
  c->busy.fetch_sub(1);
  return result;
}

// Closes the context's file, syslog and binary-record sinks.
void close_sinks(log2_ctx* c) {
  std::unique_ptr<log2_sinks> sinks;
  c->busy.fetch_add(1);
  {
    std::lock_guard lock(c->mu);
    // Makes admit() drop log calls that sinks issue while closing; they would otherwise lock `mu`
    // a second time on this thread.
    c->owner.store(os_thread_id());
    sinks = std::move(c->sinks);
    sinks.reset();  // closed under the lock, as all sink output is
    c->file_path.clear();
    c->owner.store(0);
  }
  c->busy.fetch_sub(1);
}

// The checks that precede composition; true when the call must go on.
bool admit(log2_ctx* c, uint32_t level_word, int32_t* result) {
  if (c->threshold.load() < static_cast<int32_t>(level_word & 0xff)) {
    *result = 0;
    return false;
  }
  // Another thread's ownership does not stop the call, which then waits for the lock in compose.
  if (c->busy.load() != 0 && c->owner.load() == os_thread_id()) {
    *result = 0;  // a sink logging from inside the lock
    return false;
  }
  return true;
}

}  // namespace

log2_ctx* log2_ctx_resolve(log2_ctx* ctx) { return resolve(ctx); }

int32_t log2_vprint(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                    const char* func, const char* fmt, va_list ap) {
  // Read before anything can change it: LOG2_F_ERRNO prints this value, and the caller gets it
  // back on return.
  int saved_errno = errno;
  if (g_closed.load() && ctx == nullptr) return -1;
  log2_ctx* c = resolve(ctx);
  if (tag != nullptr && tag[0] == '\0') tag = "tag";
  // Comes before the threshold test, so the callback sees calls of every level and has to filter
  // them itself.
  if (log2_redirect cb = c->redirect.load()) {
    cb(level, tag, file, line, func, saved_errno, fmt, ap);
    errno = saved_errno;
    return 0;
  }
  int32_t result = 0;
  if (!admit(c, level, &result)) {
    errno = saved_errno;
    return result;
  }
  char msg[kLineMax];
  // `n` is the full length even when the text is cut: a 10000-byte message yields 10000, with 8191
  // bytes kept in `msg`.
  int n = fmt ? vsnprintf(msg, sizeof msg, fmt, ap) : -1;
  result = compose(c, level, tag, file, line, func, n >= 0 ? msg : nullptr, n, saved_errno);
  errno = saved_errno;
  return result;
}

int32_t log2_print(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                   const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = log2_vprint(ctx, level, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

int32_t log2_print_text(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line,
                        const char* func, const char* text) {
  // Goes through "%s" so that percent signs in the text are printed as they are.
  return log2_print(ctx, level, tag, file, line, func, "%s", text ? text : "");
}

int log2_ioctl(log2_ctx* ctx, int code, intptr_t value, int size) {
  log2_ctx* c = resolve(ctx);
  switch (code) {
    case 1:
      c->threshold.store(static_cast<int32_t>(value));
      return 0;
    case 2:
      c->flags.store(static_cast<uint32_t>(value));
      return 0;
    case 3:
    case 4: {
      const char* name = reinterpret_cast<const char*>(value);
      int level = log2_level_from_name(name);
      if (level < 0) {
        fprintf(stderr, "error: invalid level [%s]\n", name ? name : "");
        return -1;
      }
      (code == 3 ? c->threshold : c->console_threshold).store(level);
      return 0;
    }
    case 5:
      // Replaces the whole flag set, so default prefixes not named in the string are switched off.
      c->flags.store(log2_flags_from_string(reinterpret_cast<const char*>(value)));
      return 0;
    case 6:
      c->normal_hook.store(reinterpret_cast<log2_hook>(value));
      return 0;
    case 7:
      c->error_hook.store(reinterpret_cast<log2_hook>(value));
      return 0;
    case 8:
      if (size < 4 || value == 0) return -1;
      *reinterpret_cast<int32_t*>(value) = c->threshold.load();
      return 0;
    case 40:
      c->console_on.store(value != 0);
      return 0;
    case 42:
      c->file_on.store(value != 0);
      return 0;
    case 43:
      c->syslog_on.store(value != 0);
      return 0;
    case 20: case 21: case 22: case 23: case 24: case 30: case 31: {
      std::string mode;
      {
        // The lock is released again before log2_sinks_apply, which takes the same non-recursive
        // mutex.
        std::lock_guard lock(c->mu);
        mode = c->file_mode;
      }
      return log2_sinks_apply(c, [&](log2_sinks& s) { return s.control(code, value, mode); });
    }
    default:
      fprintf(stderr, "Invalid command code=%d\n", code);
      return -1;
  }
}

int log2_set_level_name(log2_ctx* ctx, const char* name) {
  int level = log2_level_from_name(name);
  if (level < 0) return -1;
  return log2_set_level(ctx, level);
}

int log2_set_level(log2_ctx* ctx, int level) {
  log2_ctx* c = resolve(ctx);
  c->threshold.store(level);
  c->console_threshold.store(level);
  return 0;
}

int log2_get_level(log2_ctx* ctx) { return resolve(ctx)->threshold.load(); }

const char* log2_get_level_name(log2_ctx* ctx) {
  static const char* const kNames[] = {"crit", "err", "warn", "noti", "info", "dbg", "verb"};
  int level = log2_get_level(ctx);
  // The threshold can lie outside the table, since code 1 stores any number; the name is then
  // empty.
  return level >= 2 && level <= 8 ? kNames[level - 2] : "";
}

std::string log2_last_lines(log2_ctx* ctx) {
  log2_ctx* c = resolve(ctx);
  std::lock_guard lock(c->mu);
  return c->recent;
}

std::string log2_file_path(log2_ctx* ctx) {
  log2_ctx* c = resolve(ctx);
  std::lock_guard lock(c->mu);
  // Holds what the sinks reported at the end of the last log2_sinks_apply; the sinks are not asked
  // again here.
  return c->file_path;
}

void log2_set_redirect(log2_ctx* ctx, log2_redirect cb) { resolve(ctx)->redirect.store(cb); }

log2_ctx* log2_ctx_new() { return new log2_ctx; }

void log2_sinks_install(log2_sinks_factory f) { g_sinks_factory.store(f); }

// Runs `fn` under the context's lock, so `fn` must not call anything that locks it again. Without
// a factory it returns -1 and `fn` is not called.
int log2_sinks_apply(log2_ctx* ctx, const std::function<int(log2_sinks&)>& fn) {
  log2_sinks_factory factory = g_sinks_factory.load();
  if (factory == nullptr) return -1;
  log2_ctx* c = resolve(ctx);
  int r = 0;
  c->busy.fetch_add(1);
  {
    std::lock_guard lock(c->mu);
    c->owner.store(os_thread_id());  // a sink's own log calls are dropped
    if (!c->sinks) c->sinks = factory();
    r = fn(*c->sinks);
    c->file_path = c->sinks->file_path();
    c->owner.store(0);
  }
  c->busy.fetch_sub(1);
  return r;
}

void log2_exit(log2_ctx* ctx) {
  log2_ctx* def = g_default.load();
  // A separate context is deleted here, so no other thread may still be using it.
  if (ctx != nullptr && ctx != def) {
    close_sinks(ctx);
    delete ctx;
    return;
  }
  // The exchange lets only the first caller close the default context, and new calls with a null
  // context are refused before its sinks go away.
  if (g_closed.exchange(true)) return;
  if (def != nullptr) {
    close_sinks(def);
    std::lock_guard lock(def->mu);
    def->recent.clear();
    def->recent.shrink_to_fit();
    def->msg_only.clear();
    def->msg_only.shrink_to_fit();
  }
  os_thread_name_clear();
}

void log2_set_self_trace(bool on) { g_self_trace.store(on); }

bool log2_self_trace() { return g_self_trace.load(); }

void log2_trace(const char* fmt, ...) {
  if (!g_self_trace.load()) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

int log2_file_mode_set(log2_ctx* ctx, const char* mode) {
  if (mode == nullptr || (strcmp(mode, "w") != 0 && strcmp(mode, "a") != 0)) return -1;
  log2_ctx* c = resolve(ctx);
  std::lock_guard lock(c->mu);
  // Only stored here. The sinks see it with the next sink code sent through log2_ioctl.
  c->file_mode = mode;
  return 0;
}

log2_ctx* log2_ctx_for_init() {
  // The test and the store below are separate steps, so set-ups must not run at the same time, or
  // two could adopt the default context.
  if (g_default.load() == nullptr || g_default_state.load() == DefaultState::kCreated) {
    log2_ctx* def = default_ctx();
    g_default_state.store(DefaultState::kInitialised);
    return def;
  }
  return new log2_ctx;
}
