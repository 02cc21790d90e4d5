// What only the daemon computes for a login: a fresh challenge for the
// second scheme and a comparison that takes the same time wherever the
// texts differ. The digests both sides compute are in libqvsd/vozo_login.h.
//
// Stateless; any thread.
#pragma once
#include <string>
#include <string_view>

// A fresh random challenge: 32 hexadecimal characters.
std::string srv_auth_challenge();
// Equality of two texts in time that depends on their lengths only.
bool srv_auth_equal(std::string_view a, std::string_view b);
