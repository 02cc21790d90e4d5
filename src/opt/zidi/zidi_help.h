// zidi's command-line keys and its help. The help text (`zidi --help`) and
// the man page (`zidi --help-man`, made at build time) are rendered from the
// same rows: the key table here and libcdir's tables of modes, flags and
// `param=` settings, which also parse them.
//
// Stateless; any thread.
#pragma once
#include <string>
#include <string_view>

// True for a key the command line knows ("mode", "if", ...).
bool zidi_key_known(std::string_view key);

// The line that names an unknown key: "unknown key off=: did you mean of=?".
std::string zidi_unknown_key_text(std::string_view key);

std::string zidi_help_text();
std::string zidi_help_man();
