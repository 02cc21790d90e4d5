// The log file sink: a size-limited text file, or (for a name ending in
// ".pcap") a capture of binary log records.
//
// The name may hold "${VAR}" references, expanded from the environment; a
// relative name goes into the log directory when one is set (a relative
// directory is taken relative to the executable's directory). Text lines
// get the prefix "YYYY-MM-DD hh:mm:ss.uuuuuu LEVEL PID --- [thread] tag ".
// A text file removed while the program runs is recreated by the next
// line; at the size limit the file keeps its newest half, from a line
// boundary on.
//
// Threads: runs under the logging lock. The destructor closes the file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "liblog/log2_sink.h"
#include "liblog/sink/log_pcap.h"

struct qvfile;

inline constexpr uint32_t LOG_FILE_SIZE_DEFAULT = 2097152;
inline constexpr uint32_t LOG_FILE_SIZE_MIN = 1024;

enum : int {
  LOG_FILE_PCAP = 1,
  LOG_FILE_TEXT = 2,
};

struct log_file {
  log_file() = default;
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;
  ~log_file();

  std::string path;     // open file, "" when none
  std::string pattern;  // configured name with "?*" for every "${VAR}"
  std::string dir;      // log directory, "" when none
  std::string key;      // handed to the stream layer's encryption hook
  std::string mode = "w";
  uint32_t max_size = LOG_FILE_SIZE_DEFAULT;
  int kind = 0;
  std::unique_ptr<log_pcap> pcap;
  qvfile* fp = nullptr;
};

// Opens the log file `name` (mode "w" truncates, "a" appends). 0 or -1.
int log_file_open(log_file* f, const char* name);
// Writes one text line (prefix + text); 0 or -1.
int log_file_write(log_file* f, int level, const char* tag, const char* text, size_t len);
// The log directory (created with its parents).
void log_file_set_dir(log_file* f, const char* dir);
// The size limit; values up to 1024 become 1024.
void log_file_set_max_size(log_file* f, int64_t size);
// Deletes the oldest log files of the directory until `count` remain.
void log_file_purge(log_file* f, int count);
// Stores the key (at most 127 characters) and applies it to the open file:
// 0, or -1 when no file is open or no encryption provider takes it.
int log_file_set_key(log_file* f, const char* key);
// Closes the file (the settings stay).
void log_file_close(log_file* f);

// "${VAR}" references of `name` expanded from the environment (unset: "");
// *pattern gets the name with "?*" in their place.
std::string log_file_expand(const std::string& name, std::string* pattern);
