// Recursive enumeration of a tree through librdir into stat lines, written
// to standard output in the chunks the reader receives (run with
// stdout > /dev/null to measure the enumerator alone).
//
//   rdir_enum_bench TREE
//
// Standard error gets one line per figure: records, directories, elapsed
// milliseconds and the process's peak resident memory in KiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/err/verr.h"
#include "librdir/rdir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TREE\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  errp e;
  rdir_opt opt;
  opt.flag = RDIR_F_RECURSIVE;
  opt.timeout = 60000;
  opt.errp = &e;
  librdir* h = librdir_open(argv[1], opt);
  if (h == nullptr) {
    fprintf(stderr, "librdir_open %s: %d %s\n", argv[1], e.code, e.msg.c_str());
    return 1;
  }
  std::vector<char> buf(1 << 20);
  long long records = 0, dirs = 0;
  bool prev_cr = false, done = false, at_start = true;
  while (!done) {
    int n = librdir_read_item_list(h, buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 0) {
      fprintf(stderr, "read timed out\n");
      librdir_close(h);
      return 1;
    }
    fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
    // Chunks hold whole records; "O" at a record's start enters a directory.
    for (int i = 0; i < n; ++i) {
      const char c = buf[static_cast<size_t>(i)];
      if (at_start && c == 'O') ++dirs;
      at_start = c == '\n' || c == '\r';
      if (at_start) ++records;
      // The stream ends with the X record's "\r" and the final "\r".
      if (c == '\r' && prev_cr) done = true;
      prev_cr = c == '\r';
    }
  }
  librdir_close(h);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  fprintf(stderr, "records %lld\ndirs %lld\nms %lld\nmaxrss_kib %ld\n", records, dirs, static_cast<long long>(ms),
          ru.ru_maxrss);
  return 0;
}
