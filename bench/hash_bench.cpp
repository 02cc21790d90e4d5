// hash_bench FILE [ALGOS] [BLOCK_SIZE] [RANGE_SIZE] [par|seq] [WORKERS]
//
// Hashes a whole file the way block synchronisation does: ranges of
// RANGE_SIZE bytes (default 8 MiB) in blocks of BLOCK_SIZE bytes (default
// 65536) with the named algorithms (default "pxxh3"), in parallel mode
// unless "seq" is given. In parallel mode the context makes its own pool
// (one worker per processor) unless WORKERS is given. Prints the final digest of the first algorithm,
// the bytes hashed, the seconds taken and the throughput in MiB/s.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/hash/file_hash.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/vfile/os_file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ALGOS] [BLOCK_SIZE] [RANGE_SIZE] [par|seq] [WORKERS]\n", argv[0]);
    return 2;
  }
  const char* algos = argc > 2 ? argv[2] : "pxxh3";
  const uint32_t bs = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 0)) : 65536;
  const uint32_t range = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 0)) : 8u << 20;
  const bool parallel = !(argc > 5 && std::strcmp(argv[5], "seq") == 0);
  const uint32_t workers = argc > 6 ? uint32_t(std::strtoul(argv[6], nullptr, 0)) : 0;
  const int32_t flags = file_hash_flags(algos);
  if (flags < 0 || bs == 0 || range == 0) {
    std::fprintf(stderr, "bad algorithms, block size or range size\n");
    return 2;
  }
  os_file* f = os_file_open(argv[1], OS_FILE_RDONLY);
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const int64_t size = os_file_size(f);
  errp err;
  file_hash_param p;
  p.flags = uint32_t(flags);
  p.user = f;
  p.block_size = bs;
  p.parallel = parallel;
  if (parallel && workers != 0) {
    thread_pool_param tp;
    tp.workers = workers;
    tp.name = "bench_pool";
    p.pool = thread_pool_init(tp);
  }
  file_hash* h = file_hash_open(&p, &err);
  if (h == nullptr) {
    std::fprintf(stderr, "file_hash_open: %s\n", errp_str(&err));
    return 1;
  }
  const int64_t start = os_clock_us();
  for (int64_t off = 0; off < size; off += range) {
    const uint32_t len = uint32_t(std::min<int64_t>(range, size - off));
    if (file_hash_cal(h, off, len) != 0) {
      std::fprintf(stderr, "file_hash_cal(%lld): %s\n", static_cast<long long>(off), errp_str(&err));
      return 1;
    }
  }
  const double secs = double(os_clock_us() - start) / 1e6;
  uint8_t d[64];
  const int n = file_hash_get(h, uint32_t(flags), d, sizeof d);
  std::string hex;
  for (int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  std::printf("digest %s\nbytes %lld\nseconds %.3f\nmib_per_s %.1f\n", hex.c_str(),
              static_cast<long long>(size), secs, double(size) / 1048576.0 / (secs > 0 ? secs : 1e-9));
  file_hash_close(h);
  thread_ctx_exit(p.pool);
  os_file_close(f);
  return 0;
}
