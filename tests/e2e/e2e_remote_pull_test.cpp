// Every copy and sync mode from a vozo root to a local tree (see e2e_remote_modes.h).
#include "e2e/e2e_remote_modes.h"

namespace {

using e2e::RemoteModes;

TEST_F(RemoteModes, EveryModeFromARemoteTreeToALocalOne) { every_mode(e2e::Direction::pull); }

}  // namespace
