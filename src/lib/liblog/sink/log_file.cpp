// The log file sink: text file and pcap capture.
#include "liblog/sink/log_file.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "libpal/os/private_file.h"
#include "liblog/sink/bsv_record.h"
#include "liblog/log_escape.h"
#include "liblog/sink/sink_file.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/exe_path.h"
#include "libpal/err/check.h"
#include "libpal/os/entry.h"
#include "libpal/os/listdir.h"
#include "libpal/regex/glob.h"
#include "libpal/vfile/qvfile.h"

namespace {

// Writes log lines to a text file, or opens a pcap capture when the name ends in ".pcap".
// log_file_open expands the name, places it in the log directory and sets kind, which decides
// whether log_file_write accepts lines. Each write adds a prefix, escapes the text, flushes, and
// then checks the size limit. The setters only change stored settings for later calls, except that
// a new key is also applied to the open stream and a new directory is created at once.
constexpr size_t kKeyMax = 127;

// Opens the log file, first creating it readable by its owner only: it
// names users and addresses.
qvfile* open_text(log_file* f, const char* mode) {
  os_create_private_file(f->path.c_str());
  qvfile* fp = qvopen(f->path.c_str(), mode);
  if (fp != nullptr && !f->key.empty()) qvfile_set_key(fp, "", f->key.c_str());
  return fp;
}

// After a failure fp is null, which makes the next log_file_write try again.
bool reopen(log_file* f, const char* mode) {
  if (f->fp != nullptr) qvclose(f->fp);
  f->fp = open_text(f, mode);
  return f->fp != nullptr;
}

std::string prefix(int level, const char* tag) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[512];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec));
  // The time part takes 27 characters for a four-digit year; the rest goes behind it, and an
  // overlong tag is cut at the end of the buffer.
  snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%-5s %d --- [%s] %s ", log2_level_file_name(level).c_str(),
           static_cast<int>(getpid()), os_thread_name_get().c_str(), tag != nullptr ? tag : "");
  return buf;
}

bool put(qvfile* fp, const std::string& a, const std::string& b) {
  // The flush puts the line in the file, which matters because halve reads it back by path and not
  // through this stream.
  return qvwrite(a.data(), a.size(), 1, fp) == 1 && (b.empty() || qvwrite(b.data(), b.size(), 1, fp) == 1) &&
         qvflush(fp) == 0;
}

// At the size limit: keep the newest half, from its first line boundary on.
void halve(log_file* f) {
  if (qvseek(f->fp, 0, SEEK_END) != 0) return;
  int64_t size = qvtell(f->fp);
  if (size < 0 || size < static_cast<int64_t>(f->max_size)) return;
  std::vector<uint8_t> tail;
  // The tail must be in memory before the reopen, since "w+" truncates. With a limit of 2000 and a
  // size of 2100, reading starts at offset 1100.
  if (sink_read_from(f->path, size - f->max_size / 2, &tail) != 0) return;
  if (!reopen(f, "w+")) return;
  auto nl = std::find(tail.begin(), tail.end(), '\n');
  // The first line in the tail is normally incomplete and is skipped through its line feed.
  // Without any line feed the whole tail is kept.
  size_t from = nl == tail.end() ? 0 : static_cast<size_t>(nl - tail.begin()) + 1;
  if (from < tail.size()) qvwrite(tail.data() + from, tail.size() - from, 1, f->fp);
  qvflush(f->fp);
  qvseek(f->fp, 0, SEEK_END);
}

}  // namespace

log_file::~log_file() { log_file_close(this); }

void log_file_close(log_file* f) {
  if (f->fp != nullptr) qvclose(f->fp);
  f->fp = nullptr;
  f->pcap.reset();
  f->path.clear();
  // With kind back at 0, log_file_write refuses lines until the next successful open.
  f->kind = 0;
}

std::string log_file_expand(const std::string& name, std::string* pattern) {
  std::string out;
  pattern->clear();
  size_t i = 0;
  while (i < name.size()) {
    size_t end;
    // With USER set to bob, "app_${USER}.log" gives "app_bob.log" and the pattern "app_?*.log". A
    // "${" without a closing brace is copied as ordinary text.
    if (name.compare(i, 2, "${") == 0 && (end = name.find('}', i + 2)) != std::string::npos) {
      const char* v = getenv(name.substr(i + 2, end - i - 2).c_str());
      out += v != nullptr ? v : "";
      *pattern += "?*";
      i = end + 1;
    } else {
      out += name[i];
      *pattern += name[i];
      ++i;
    }
  }
  return out;
}

int log_file_open(log_file* f, const char* name) {
  PL_CHK_ASSERT(name != nullptr, -1);
  // The old file is closed before the new name is tried, so a failed open leaves no log file at
  // all.
  log_file_close(f);
  const std::string expanded = log_file_expand(name, &f->pattern);
  std::string path = expanded;
  if (!expanded.empty() && expanded[0] != '/' && !f->dir.empty()) path = f->dir + "/" + expanded;
  // Normalization works on the text alone: "logs/./a/../x.log" becomes "logs/x.log" without
  // consulting the file system.
  path = std::filesystem::path(path).lexically_normal().string();
  log2_trace("log_file_path=[%s] buf=[%s]\n", path.c_str(), expanded.c_str());
  const std::string ext = ".pcap";
  if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) {
    auto pcap = std::make_unique<log_pcap>();
    if (pcap->open(path, f->mode == "a", bsv_reg_log()) != 0) {
      log2_trace("bsvf_pcap_file %s err\n", path.c_str());
      return -1;
    }
    f->pcap = std::move(pcap);
    f->kind = LOG_FILE_PCAP;
  } else {
    // open_text takes the name from f->path, so it has to be set before the call and cleared again
    // on failure.
    f->path = path;
    f->fp = open_text(f, f->mode.c_str());
    if (f->fp == nullptr) {
      log2_trace("fopen [%s] failed\n", path.c_str());
      f->path.clear();
      return -1;
    }
    f->kind = LOG_FILE_TEXT;
  }
  f->path = path;
  return 0;
}

int log_file_write(log_file* f, int level, const char* tag, const char* text, size_t len) {
  if (f->kind != LOG_FILE_TEXT || f->path.empty()) return -1;
  if (f->fp == nullptr || !sink_is_file(f->path)) {
    // Append mode is used whatever the configured mode, so reopening never discards lines already
    // in the file.
    if (!reopen(f, "a+")) return -1;
  }
  const std::string head = prefix(level, tag);
  const std::string body = log_line_escape(std::string_view(text, len));
  if (!put(f->fp, head, body)) {
    log2_trace("log_file_write: fwrite error\n");
    // One retry on a fresh stream; if that fails too, fp is left null so that the next line starts
    // by reopening.
    if (!reopen(f, "a+") || !put(f->fp, head, body)) {
      if (f->fp != nullptr) qvclose(f->fp);
      f->fp = nullptr;
      return -1;
    }
  }
  halve(f);
  return 0;
}

void log_file_set_dir(log_file* f, const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d[0] != '/') {
    std::string exe;
    // If the executable's name cannot be found, the directory stays relative to the working
    // directory.
    if (os_exe_get_name(&exe) == 0) d = os_exe_dir_of(exe) + d;
  }
  f->dir = d;
  if (!d.empty() && os_mkdir_p(d.c_str()) != 0) log2_trace("os_mkdirs %s failed\n", d.c_str());
}

void log_file_set_max_size(log_file* f, int64_t size) {
  // The upper bound applies before the narrowing cast, so 5000000000 becomes 2147483647 and does
  // not wrap to a small limit.
  f->max_size = size <= LOG_FILE_SIZE_MIN ? LOG_FILE_SIZE_MIN : static_cast<uint32_t>(std::min<int64_t>(size, INT32_MAX));
}

void log_file_purge(log_file* f, int count) {
  if (count <= 1 || f->dir.empty() || f->pattern.empty()) return;
  // Directory entries carry no path, so only the last component of the pattern can match them.
  const std::string pat = std::filesystem::path(f->pattern).filename().string();
  os_dir_ptr d = os_opendir(f->dir.c_str(), nullptr, 0);
  if (!d) return;
  std::vector<std::string> names;
  while (os_dirent* e = os_readdir(d.get())) {
    const std::string n = e->name;
    if (n == "." || n == ".." || !pl_glob_match(pat.c_str(), n.c_str())) continue;
    if (sink_is_file(f->dir + "/" + n)) names.push_back(n);
  }
  // Age is judged by name alone, so the names must sort chronologically for the oldest to go
  // first.
  std::sort(names.begin(), names.end());
  // The open file is never purged: it counts among those kept.
  size_t keep = static_cast<size_t>(count);
  const std::string open_name = std::filesystem::path(f->path).filename().string();
  auto open_it = std::find(names.begin(), names.end(), open_name);
  if (!f->path.empty() && open_it != names.end()) {
    names.erase(open_it);
    --keep;
  }
  // With count 3 and five matches including the open file, four names remain and keep is 2, so the
  // first two are deleted. Adding keep to i avoids an unsigned underflow when fewer names than
  // that exist.
  for (size_t i = 0; i + keep < names.size(); ++i) unlink((f->dir + "/" + names[i]).c_str());
}

int log_file_set_key(log_file* f, const char* key) {
  // The key is stored even when the result is -1 for lack of an open file; the next open applies
  // it.
  f->key = std::string(key != nullptr ? key : "").substr(0, kKeyMax);
  if (f->fp == nullptr) return -1;
  return qvfile_set_key(f->fp, "", f->key.c_str());
}
