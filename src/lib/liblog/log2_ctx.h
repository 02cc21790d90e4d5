// The logging context record, shared by the files of the logging core.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_sink.h"

struct log2_ctx {
  std::atomic<int32_t> busy{0};          // log calls composing a line
  std::atomic<unsigned long> owner{0};   // thread composing a line
  std::mutex mu;                         // serialises composition and output
  std::atomic<uint32_t> flags{LOG2_FLAG_TIME | LOG2_FLAG_TID | LOG2_FLAG_FUNC | LOG2_FLAG_COLOUR};
  std::atomic<int32_t> threshold{LOG2_DBG};
  std::atomic<bool> console_on{true};
  std::atomic<int32_t> console_threshold{LOG2_DBG};
  std::atomic<bool> file_on{false};
  std::atomic<bool> syslog_on{false};
  std::atomic<log2_hook> normal_hook{nullptr};  // levels 5 and above
  std::atomic<log2_hook> error_hook{nullptr};   // levels below 5
  std::atomic<log2_redirect> redirect{nullptr};
  // Guarded by mu:
  std::string recent;    // tail of the last lines, at most 1023 bytes
  std::string msg_only;  // current line without time, thread and file prefixes
  std::string file_path; // open log file, "" when none
  std::string file_mode = "w";  // "w" truncates at open, "a" appends
  std::unique_ptr<log2_sinks> sinks;  // file, syslog and binary records; null until configured
  std::set<std::string> said;  // texts log2_say wrote on standard error
};

// `ctx`, or the default context (created when there is none yet).
log2_ctx* log2_ctx_resolve(log2_ctx* ctx);
