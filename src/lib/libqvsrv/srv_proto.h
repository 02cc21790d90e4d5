// Fixed values of the daemon's answers. The command numbers themselves are
// shared with the client (libqvsd/vozo_cmd.h).
#pragma once
#include <cstdint>

// Answer to the probe when a login is required: the client then logs in.
inline constexpr int32_t SRV_ERR_LOGIN_REQUIRED = 1;
// Answer to a failed login ("Authentication failure.").
inline constexpr int32_t SRV_ERR_LOGIN_FAILED = -89;
// os_type reported at login: 0 asks the client for plain positioned
// transfers (no packed range exchanges).
inline constexpr int32_t SRV_OS_TYPE = 0;
// The version of the second login scheme.
inline constexpr int32_t SRV_LOGIN2_VER = 1;
// Longest reply a text command may ask for.
inline constexpr int32_t SRV_TXT_REPLY_MAX = 0x80000;
