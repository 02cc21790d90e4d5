// Test helpers of the enumerator tests: a temporary tree, a log collector,
// and readers that take a whole listing out of an enumerator and cut it into
// records and stat-line fields.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "liblog/log2.h"
#include "librdir/rdir.h"

namespace rdir_test {

namespace fs = std::filesystem;

// A fresh directory under /tmp (mode 0755), removed with its contents.
class temp_tree {
 public:
  temp_tree() {
    char tmpl[] = "/tmp/rdir_test_XXXXXX";
    const char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    root_ = p;
    chmod(root_.c_str(), 0755);
  }
  ~temp_tree() {
    // Unreadable directories left by a test must be removable.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
  void file(const std::string& rel, const std::string& content = "x") const {
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void symlink(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};


// Records of a single-mode chunk (marker taken off): stat lines, each with
// its "\n", and possibly the end record "\r%d", which comes last.
inline std::vector<std::string> split_single(const std::string& data) {
  std::vector<std::string> out;
  for (size_t i = 0; i < data.size();) {
    if (data[i] == '\r') {
      out.push_back(data.substr(i));
      break;
    }
    size_t end = data.find('\n', i);
    if (end == std::string::npos) end = data.size() - 1;
    out.push_back(data.substr(i, end - i + 1));
    i = end + 1;
  }
  return out;
}

// Records of a recursive stream: each ends with its "\n" (stat lines, "O")
// or "\r" ("R", "E", "X" and the final "\r").
inline std::vector<std::string> split_stream(const std::string& data) {
  std::vector<std::string> out;
  for (size_t i = 0; i < data.size();) {
    size_t end = data.find_first_of("\n\r", i);
    if (end == std::string::npos) end = data.size() - 1;
    out.push_back(data.substr(i, end - i + 1));
    i = end + 1;
  }
  return out;
}

// The tab-separated fields of a stat line (the "\n" taken off).
inline std::vector<std::string> fields(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

// One single-mode listing: the chunks read until both end records came.
inline std::vector<std::string> read_single(librdir* h, uint32_t buf_len = 1 << 16) {
  std::vector<std::string> chunks;
  std::vector<char> buf(buf_len);
  bool file_end = false, dir_end = false;
  while (!(file_end && dir_end)) {
    int n = librdir_read_item_list(h, buf.data(), buf_len);
    if (n <= 0) {
      ADD_FAILURE() << "read gave " << n;
      break;
    }
    std::string chunk(buf.data(), static_cast<size_t>(n));
    auto recs = split_single(chunk.substr(1));
    bool ends = !recs.empty() && recs.back()[0] == '\r';
    (chunk[0] == 'F' ? file_end : dir_end) |= ends;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// A whole recursive stream, up to and including the final "\r".
inline std::string read_stream(librdir* h, uint32_t buf_len = 1 << 16) {
  std::string all;
  std::vector<char> buf(buf_len);
  for (;;) {
    int n = librdir_read_item_list(h, buf.data(), buf_len);
    if (n <= 0) {
      ADD_FAILURE() << "read gave " << n;
      return all;
    }
    all.append(buf.data(), static_cast<size_t>(n));
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\r") == 0) return all;
  }
}

}  // namespace rdir_test
