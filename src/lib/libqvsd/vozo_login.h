// What both sides of a login compute: the password digest of the first
// login scheme and the login key of the second. Stateless; any thread.
// Neither result may be logged.
#pragma once
#include <string>
#include <string_view>

// The 5-byte tag mixed into every login key.
inline constexpr std::string_view VOZO_LOGIN_TAG = "vozo1";
// At most this many characters of the server's challenge are used.
inline constexpr size_t VOZO_CHALLENGE_MAX = 256;

// "{SHA}" and the standard Base64 of SHA-1(passwd); "" for an empty one.
std::string vozo_passwd_digest(std::string_view passwd);
// Lowercase hex SHA-1 of tag, user, password and challenge (40 characters).
std::string vozo_login_key(std::string_view user, std::string_view passwd, std::string_view challenge);
