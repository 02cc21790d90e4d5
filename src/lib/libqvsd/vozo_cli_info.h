// Server information of a client context.
#pragma once
#include <string>
#include <string_view>

#include "libqvsd/vozo_cli.h"

// Asks for the information text (at most 4095 characters), in two halves
// so that it may travel beside other requests. A status.
int cli_info_send(vozo_cli* c);
int cli_info_recv(vozo_cli* c, std::string* info);
// Asks for the server's block-device listing, handed over as the server
// wrote it. A status.
int cli_lsblk(vozo_cli* c, std::string* text);
// Reads version, platform and the other fields from the text and sets the
// feature flags.
void vozo_cli_set_info(vozo_cli* c, std::string_view info);
