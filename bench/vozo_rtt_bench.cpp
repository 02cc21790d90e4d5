// Times against a running vozo: connect + login + codec + information (the
// whole client connect, round-trip measurement included, and without it),
// and the round trip of one no-op exchange.
//   vozo_rtt_bench URL [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libqvsd/vozo_cli.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_info.h"
#include "libqvsd/vozo_cli_login.h"
#include "libqvsd/vozo_cmd.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vozo_rtt_bench URL [ROUNDS]\n");
    return 1;
  }
  log2_set_level(nullptr, LOG2_ERR);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> connect_ms, noop_us;
  for (int r = 0; r < rounds; ++r) {
    errp e;
    int64_t t0 = os_clock_us();
    auto c = vozo_cli_connect(argv[1], &e);
    if (c == nullptr) {
      std::fprintf(stderr, "connect: %s\n", errp_str(&e));
      return 1;
    }
    connect_ms.push_back((os_clock_us() - t0) / 1000.0);
    for (int i = 0; i < 50; ++i) {
      int64_t t1 = os_clock_us();
      if (cli_file_ioctl(c.get(), 0, VOZO_CODE_NOOP, "") != VOZO_OK) {
        std::fprintf(stderr, "noop failed\n");
        return 1;
      }
      noop_us.push_back(static_cast<double>(os_clock_us() - t1));
    }
    vozo_cli_exit(std::move(c));
  }
  std::printf("connect+login+codec+info+rtt-measure  median %8.3f ms\n", median(connect_ms));
  std::printf("no-op round trip                      median %8.1f us\n", median(noop_us));
  return 0;
}
