// File helpers of the log file sinks.
#include "liblog/sink/sink_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "libpal/vfile/qvfile.h"

// Measures the file by seeking to its end, then reads the tail in one piece; once opened, the file
// is closed whether or not the read succeeds.
int sink_read_from(const std::string& path, int64_t offset, std::vector<uint8_t>* out) {
  out->clear();
  qvfile* f = qvopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  int rc = -1;
  if (qvseek(f, 0, SEEK_END) == 0) {
    int64_t size = qvtell(f);
    // An offset equal to the size is valid: the result is empty and no read is made.
    if (size >= offset && qvseek(f, offset, SEEK_SET) == 0) {
      out->resize(static_cast<size_t>(size - offset));
      rc = out->empty() || qvread(out->data(), out->size(), 1, f) == 1 ? 0 : -1;
    }
  }
  qvclose(f);
  return rc;
}

bool sink_is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
