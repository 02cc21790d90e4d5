// Every copy and sync mode from one vozo root to another (see e2e_remote_modes.h).
#include "e2e/e2e_remote_modes.h"

namespace {

using e2e::RemoteModes;

TEST_F(RemoteModes, EveryModeFromOneRootToAnother) { every_mode(e2e::Direction::remote_to_remote); }

}  // namespace
