// The runs of the differential test: two vozo daemons on 127.0.0.1 and
// the four directions (local, push = local to vozo, pull = vozo to local,
// remote to remote), each with trees of its own so that directions can
// run side by side; and one case: trees built from a seed, a dry run that
// must change nothing, the real run with its file_ops trace, the oracle
// and rsync's comparison. A case answers with every fault it saw and the
// commands that repeat it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diff/diff_gen.h"

namespace e2e {
class Server;
}

namespace difft {

enum class Direction { local, push, pull, remote_to_remote };
inline constexpr Direction kDirections[] = {Direction::local, Direction::push, Direction::pull,
                                            Direction::remote_to_remote};
const char* name_of(Direction d);

struct Side {
  std::string arg;   // what zidi is given
  std::string view;  // where the test sees that tree
};

class Rig {
 public:
  Rig();
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  std::pair<Side, Side> sides(Direction d) const;
  const std::string& top() const { return top_; }

 private:
  std::string top_;
  bool keep_ = false;
  std::unique_ptr<e2e::Server> a_, b_;
};

struct CaseSetup {
  std::string mode;
  Direction direction = Direction::local;
  bool fresh = true;  // into an empty destination, else over a changed old copy
  uint64_t seed = 0;
  GenConfig cfg;
  std::string title() const;  // "MODE DIRECTION fresh|changed"
};

struct CaseResult {
  std::vector<std::string> faults;
  std::string repeat;  // the commands of the case
};

CaseResult run_case(const Rig& rig, const CaseSetup& setup);

}  // namespace difft
