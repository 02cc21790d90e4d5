// The differential test: for each round, trees grown from the round's seed
// are copied and synchronised in every copy and sync mode and all four
// directions (local, push, pull, remote to remote), once into an empty
// destination and once over a changed old copy, a dry run first each time;
// every result is judged by the oracle of diff_oracle.h and by rsync.
//
// ZIDI_DIFF_SEED   first seed (printed; default a fixed one)
// ZIDI_DIFF_ROUNDS rounds, seed, seed+1, ... (default 2)
// ZIDI_DIFF_CASES  only cases whose title ("MODE DIRECTION fresh|changed")
//                  contains this text
// ZIDI_DIFF_KEEP   keep the trees of the last case of each direction
// ZIDI_DIFF_PREPARE only build the trees of each case (with ZIDI_DIFF_KEEP
//                  and one case: the trees to repeat it by hand)
// ZIDI_DIFF_AVOID  bytes no generated name holds (to narrow a fault down;
//                  "\\t" style escapes are not read, give the bytes)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "diff/diff_run.h"
#include "e2e/e2e_remote.h"

namespace {

using namespace difft;

constexpr uint64_t kDefaultSeed = 20270105;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// The cases of one mode and direction, in order; answers the faults found,
// each block headed by the case and the commands that repeat it.
std::string run_direction(const Rig& rig, const std::string& mode, size_t mode_index, Direction dir, uint64_t seed) {
  const char* only = getenv("ZIDI_DIFF_CASES");
  std::string report;
  for (bool fresh : {true, false}) {
    CaseSetup setup;
    setup.mode = mode;
    setup.direction = dir;
    setup.fresh = fresh;
    setup.seed = seed;
    // Half of the cases hold entries past the path limit.
    setup.cfg.past_limit = (mode_index + static_cast<size_t>(dir)) % 2 == 0;
    if (const char* avoid = getenv("ZIDI_DIFF_AVOID")) setup.cfg.avoid = avoid;
    if (only != nullptr && setup.title().find(only) == std::string::npos) continue;
    const CaseResult r = run_case(rig, setup);
    if (r.faults.empty()) continue;
    report += "== seed " + std::to_string(seed) + ": " + setup.title() + (setup.cfg.past_limit ? " (past the limit)" : "") +
              ": " + std::to_string(r.faults.size()) + " fault(s)\n" + r.repeat + "\n";
    for (size_t i = 0; i < r.faults.size() && i < 12; ++i) report += "  " + r.faults[i] + "\n";
  }
  return report;
}

TEST(Differential, EveryModeEveryDirection) {
  const uint64_t seed = env_number("ZIDI_DIFF_SEED", kDefaultSeed);
  const uint64_t rounds = env_number("ZIDI_DIFF_ROUNDS", 2);
  printf("differential: seed %llu, %llu round(s) (ZIDI_DIFF_SEED=%llu repeats it)\n",
         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds),
         static_cast<unsigned long long>(seed));
  Rig rig;
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t s = seed + round;
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    const auto& modes = e2e::all_modes();
    for (size_t m = 0; m < modes.size(); ++m) {
      std::vector<std::future<std::string>> runs;
      for (Direction dir : kDirections) {
        runs.push_back(std::async(std::launch::async, run_direction, std::cref(rig), modes[m], m, dir, s));
      }
      for (auto& f : runs) {
        const std::string report = f.get();
        if (report.empty()) continue;
        ++failed;
        ADD_FAILURE() << report;
      }
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    printf("differential: round seed %llu: %s (%lld s)\n", static_cast<unsigned long long>(s),
           failed == 0 ? "no difference" : "DIFFERENCES", static_cast<long long>(secs));
    fflush(stdout);
  }
}

}  // namespace
