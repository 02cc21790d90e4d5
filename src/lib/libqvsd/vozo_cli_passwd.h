// Where the client's password comes from, so that it need not stand in the
// command line (which `ps` shows to every user): the URL's own
// "user:password@", else the first line of the file `pwd_file=` names in
// the URL's query (or a profile's), else the environment variable
// ZIDI_PASSWORD. A URL that names no user needs none.
//
// No shared state; any thread. The password is never logged.
#pragma once
#include <string>

#include "libnet/url.h"
#include "libpal/err/verr.h"

// Fills *out with the password for `u` (parsed from `url`). 0, or -1 with
// the reason in `e` (a pwd_file that cannot be read). A pwd_file that
// others may read gives a warning, once per file and process.
int vozo_cli_password(const url_info& u, const char* url, std::string* out, errp* e);
