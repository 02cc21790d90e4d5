// Where the programs look for their configuration files (zidi.ini,
// qv_client.ini, qv_proxy.ini), first match wins:
//   1. the directory QV_ENV_CONF_DIR names, when set and not empty;
//   2. $XDG_CONFIG_HOME/zidi/, or ~/.config/zidi/ without it;
//   3. /etc/zidi/;
//   4. the directory of the executable.
// (The proxy profiles are first looked for in the file QV_PROXY_FILE names,
// libqvcli's choice.) Any thread; reads only the environment.
#pragma once
#include <string>
#include <vector>

// The directories above that can be named now, in order, each ending in
// "/".
std::vector<std::string> conf_search_dirs();

// The first of those directories holding `name` as a regular file, joined
// with it; "" when none does.
std::string conf_search_file(const char* name);
