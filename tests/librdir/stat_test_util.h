// Shared helpers of the stat-format tests: a captured log, a temporary
// directory removed at the end, and the parts of a composite name.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "liblog/log2.h"
#include "libpal/os/path.h"
#include "libpal/string/str_escape.h"


// A fresh directory under /tmp, removed with its contents at the end.
class stat_tmp_dir {
 public:
  stat_tmp_dir() {
    char tmpl[] = "/tmp/stat_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~stat_tmp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  stat_tmp_dir(const stat_tmp_dir&) = delete;
  stat_tmp_dir& operator=(const stat_tmp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The NUL-separated parts of an escaped composite name.
inline std::vector<std::string> stat_zz_parts(std::string_view composite) {
  std::string plain = str_unescape(composite);
  std::vector<std::string> parts;
  for (std::string_view p : os_pathzz_split(plain.c_str())) parts.emplace_back(p);
  return parts;
}
