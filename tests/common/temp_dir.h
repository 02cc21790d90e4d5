// Test helper shared by every suite: a fresh directory under /tmp (mode
// 0755, so a child process run as another user can reach into it), removed
// with everything below it.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

class temp_dir {
 public:
  temp_dir() {
    char tmpl[] = "/tmp/zidi_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    chmod(tmpl, 0755);
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `name` with `data`, gives it `mode`, and returns its path.
  std::string write(const std::string& name, const std::string& data, mode_t mode = 0600) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};
