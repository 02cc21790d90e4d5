// What the daemon computes to check a login: the password digest of the
// first login scheme, the challenge and login key of the second, and a
// comparison that takes the same time wherever the texts differ.
//
// Stateless; any thread. Results are secrets: never log them.
#pragma once
#include <string>
#include <string_view>

// The 5-byte tag both sides put in front of the login key's input.
inline constexpr std::string_view SRV_LOGIN_TAG = "vozo1";

// "{SHA}" and the standard Base64 of the SHA-1 digest of `passwd`; empty
// for an empty password (what the client sends in the first scheme).
std::string srv_auth_sha_passwd(std::string_view passwd);
// Lowercase hexadecimal SHA-1 of tag, user, password and challenge.
std::string srv_auth_lkey(std::string_view user, std::string_view passwd, std::string_view cert);
// A fresh random challenge: 32 hexadecimal characters.
std::string srv_auth_challenge();
// Equality of two texts in time that depends on their lengths only.
bool srv_auth_equal(std::string_view a, std::string_view b);
