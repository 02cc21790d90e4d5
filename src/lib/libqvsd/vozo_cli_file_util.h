// Pieces shared by the remote file calls (vozo_cli_file*.cpp).
#pragma once
#include <string>

#include "libqvsd/vozo_cli_file.h"

// The text of 10039 and 10043: "type\tmode\tattrib\tctime\tmtime\tatime\tuid\tgid".
std::string vozo_meta_text(const vozo_meta& m);
// Stores the exchange status `st` as the file's context error; 0 or -1.
int vozo_file_status(vozo_file* f, int st);
