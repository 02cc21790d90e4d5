// Binary log records: the record type texts, the registration of the log
// record type, and the builder that turns one log line into a
// `bsv_log_record`:
//
//   0  u64 seconds since the epoch     16 u32 numeric thread id
//   8  u32 microseconds                20 u8  level
//  12  u32 process id                  21 texts: tag, thread name, source
//                                         file, line (decimal), function,
//                                         message, each NUL-terminated
//
// Integers are in host byte order. The texts hold at most 1449 bytes: the
// text that does not fit is cut (still NUL-terminated) and the ones after
// it are left out, so a record is at most 1470 bytes.
//
// Pure functions except bsv_reg_log (once per process, any thread).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "liblog/log2_sink.h"

inline constexpr size_t BSV_LOG_HEAD = 21;
inline constexpr size_t BSV_LOG_TEXT_MAX = 1449;
inline constexpr size_t BSV_LOG_RECORD_MAX = BSV_LOG_HEAD + BSV_LOG_TEXT_MAX;
inline constexpr int BSV_TYPE_LOG = 1;
inline constexpr int BSV_TYPE_NET = 3;

// The type texts of the type table (1 log record, 2 log record with CPU and
// interrupt level, 3 network packet body); "" for another number.
const char* bsv_type_text(int type);

// One field of a type text.
struct bsv_field {
  std::string name;
  int size = 0;     // 1, 2, 4 or 8; 0 for a text
  int offset = -1;  // fixed offset of an integer; -1 for a text
};

// Parses a type text ("a-u32,b|c-str"): 0 and the fields, or -1 with an
// `err` line ("type=[%s] error\n" for an unknown type, "buf=[%s] info=[%s]
// error\n" for an item without '-').
int bsv_type_parse(const char* text, std::vector<bsv_field>* out);

// Registers the log record type (once) and gives its number, 1.
int bsv_reg_log();

// Builds the record of one log line into `out` (BSV_LOG_RECORD_MAX bytes)
// and gives its length. The source file name is shown relative to the
// source tree: without `src_prefix` when it starts with it, and without
// leading "../" and "./" parts.
size_t bsv_log_record_build(const log2_sink_line& l, const char* src_prefix, uint8_t* out);
