// The interface between the logging core and the sinks that need files,
// sockets and URLs (log file, pcap capture, syslog, bsvlog). Those sinks
// live in liblog/sink, above the platform libraries; the core knows them
// only through this interface and creates one set per context on the first
// control call that needs it, through the factory the sink library installs.
//
// Every call into a sink set happens under the context's lock, with the
// re-entry guard armed: a log call made by a sink from inside is dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct log2_ctx;

// One composed log line as the sinks see it.
struct log2_sink_line {
  uint32_t level_word = 0;     // level in the low 8 bits, modifiers above
  const char* tag = nullptr;   // may be null
  const char* file = nullptr;  // source file of the caller
  int line = 0;
  const char* func = nullptr;
  std::string_view message;   // formatted message (+ OS error text), no prefixes
  std::string_view msg_only;  // message with its function prefix, ends in "\n"
  std::string_view text;      // the whole composed line, ends in "\n"
  uint32_t flags = 0;         // the context's prefix flags
};

class log2_sinks {
 public:
  virtual ~log2_sinks() = default;
  // log2_ioctl codes 20-24, 30 and 31; `file_mode` is "w" or "a".
  virtual int control(int code, intptr_t value, const std::string& file_mode) = 0;
  // The binary-record path: called for every composed line.
  virtual void record(const log2_sink_line& l) = 0;
  // Text sinks, called by the dispatch when switched on.
  virtual void file_write(const log2_sink_line& l) = 0;
  virtual void syslog_write(const log2_sink_line& l) = 0;
  // The open log file's path, "" when none.
  virtual std::string file_path() const = 0;
};

using log2_sinks_factory = std::unique_ptr<log2_sinks> (*)();

// Installs the factory of sink sets (process-wide; the sink library does it
// before configuring). Without one, the sink control codes fail with -1.
void log2_sinks_install(log2_sinks_factory f);

// Runs `fn` on the context's sink set (created when missing) under the
// context's lock. -1 when no factory is installed, else fn's result.
int log2_sinks_apply(log2_ctx* ctx, const std::function<int(log2_sinks&)>& fn);
