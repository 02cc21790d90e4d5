// Every copy and sync mode from a local tree to a vozo root (see e2e_remote_modes.h).
#include "e2e/e2e_remote_modes.h"

namespace {

using e2e::RemoteModes;

TEST_F(RemoteModes, EveryModeFromALocalTreeToARemoteOne) { every_mode(e2e::Direction::push); }

}  // namespace
