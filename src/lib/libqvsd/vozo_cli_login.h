// Logging in on a connected client context.
#pragma once
#include "libqvsd/vozo_cli.h"

// The login probe, then the scheme the server's protocol byte selects.
// A status (Part of the exchange statuses); 0 when logged in.
int cli_init(vozo_cli* c, const std::string& user, const std::string& passwd);
