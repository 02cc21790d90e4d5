// Helpers for the batch tests: a temporary directory tree, a batch handle
// and a reader that collects one command's whole reply.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace fs = std::filesystem;

class MfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mfile_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "batch";
    outside_ = root_ / "outside";
    fs::create_directories(dir_);
    fs::create_directories(outside_);
    Write(outside_ / "victim", "keep me");
    opt_.timeout = 1000;
    Open(opt_);
  }
  void TearDown() override {
    libmfile_close(h_);
    fs::remove_all(root_);
  }

  void Open(const mfile_opt& opt) {
    libmfile_close(h_);
    h_ = libmfile_open(opt);
    ASSERT_NE(h_, nullptr);
  }

  static void Write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Whether `out` holds one result for every line of `list` (an end record
  // that arrives alone in a read is passed over by the reader, so a caller
  // stops when it has what it expects, as the engine does).
  static bool Complete(int cmd, const std::string& list, const std::string& out) {
    size_t lines = 0;
    for (size_t pos = 0; pos < list.size();) {
      size_t nl = list.find('\n', pos);
      if (nl == std::string::npos) nl = list.size();
      if (nl > pos) ++lines;
      pos = nl + 1;
    }
    size_t results = 0;
    switch (cmd) {
      case MFILE_READ_FILE_LIST:
        for (size_t off = 0; off + 4 <= out.size(); ++results) {
          const auto* p = reinterpret_cast<const uint8_t*>(out.data()) + off;
          uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
          off += 4 + (word & RDIR_MAX_MLEN);
          if (off > out.size()) return false;
        }
        break;
      case MFILE_WRITE_FILE_LIST: results = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')); break;
      case MFILE_DEL_DIR_FILES:
      case MFILE_DEL_DIR_DIRS: return !out.empty() && out.back() == '$';
      default: results = static_cast<size_t>(std::count(out.begin(), out.end(), '\t')); break;
    }
    return results == lines;
  }

  // Posts `cmd` and collects its reply, reading with a buffer of `chunk`
  // bytes, until the end record or a result for every line came. *ended
  // tells whether the reply came complete (the read timed out otherwise).
  std::string Run(int cmd, const std::string& dir, const std::string& list, size_t chunk = 65536,
                  bool* ended = nullptr) {
    EXPECT_EQ(libmfile_call_cmd(h_, cmd, dir.c_str(), list.c_str()), 0);
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      // The end record becomes a NUL right after the returned bytes; a
      // filler byte there means more results follow.
      memset(buf.data(), 1, buf.size());
      int n = libmfile_get_list_ret(h_, buf.data(), static_cast<uint32_t>(buf.size()), "test");
      if (n == 0) {
        if (ended) *ended = false;
        return out;
      }
      out.append(buf.data(), static_cast<size_t>(n));
      if ((static_cast<size_t>(n) < buf.size() && buf[static_cast<size_t>(n)] == '\0') ||
          Complete(cmd, list, out)) {
        if (ended) *ended = true;
        return out;
      }
    }
  }
  std::string Run(int cmd, const std::string& list) { return Run(cmd, dir_.string(), list); }

  // Decodes a read-list reply into its records.
  static std::vector<mfile_data_rec> Records(const std::string& reply) {
    std::vector<mfile_data_rec> recs;
    size_t off = 0;
    while (off < reply.size()) {
      mfile_data_rec r;
      size_t used = 0;
      if (libmfile_read_get_data_len_err(reinterpret_cast<const uint8_t*>(reply.data()) + off,
                                         reply.size() - off, &used, &r) != 0) {
        ADD_FAILURE() << "bad record at " << off;
        break;
      }
      recs.push_back(r);
      off += used;
    }
    return recs;
  }

  // The names in `outside_` (to show that nothing there changed).
  std::vector<std::string> OutsideNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    return names;
  }

  mfile_opt opt_;
  libmfile* h_ = nullptr;
  fs::path root_;
  fs::path dir_;
  fs::path outside_;
};

// An attribute record for a regular file or directory with fixed times.
inline os_stat_attr Attr(uint32_t type, uint32_t mode, int64_t mtime = 0x5f000000) {
  os_stat_attr a;
  a.type = type;
  a.mode = mode;
  a.attrib = 0x80;
  a.uid = static_cast<uint32_t>(getuid());
  a.gid = static_cast<uint32_t>(getgid());
  a.atime = mtime;
  a.mtime = mtime;
  a.ctime = mtime;
  return a;
}

// A write line for `name` (tab-escaped; "\\0" sequences become the NULs of
// a multi-part name) with `data` inline, ending in "\n".
inline std::string FileLine(const std::string& name, const std::string& data, uint32_t type = OS_TYPE_FILE) {
  std::string line;
  EXPECT_EQ(libmfile_write_sprintf(&line, name, Attr(type, type == OS_TYPE_DIR ? 040755 : 0100644), data.data(),
                                   data.size()),
            0);
  return line + "\n";
}

// A directory-create line for `name`, ending in "\n".
inline std::string DirLine(const std::string& name) {
  std::string line;
  libmfile_dir_sprintf(&line, name, Attr(OS_TYPE_DIR, 040755));
  return line + "\n";
}
