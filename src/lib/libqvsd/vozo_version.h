// Server version texts as numbers, and the versions that gate features.
#pragma once
#include <cstdint>

// "a.b.c.d" (up to four decimal parts, missing ones 0) as
// a*2^48 + b*2^32 + c*2^16 + d.
uint64_t vozo_ver_num(const char* ver);

inline constexpr const char* VOZO_VER_V153 = "1.5.3";
inline constexpr const char* VOZO_VER_V164 = "1.6.4";
inline constexpr const char* VOZO_VER_V182 = "1.8.2";
inline constexpr const char* VOZO_VER_V185 = "1.8.5";
// The oldest server an endpoint may be set up on.
inline constexpr const char* VOZO_VER_ENDPOINT = "1.7.9";
// The text of every version refusal.
inline constexpr const char* VOZO_VER_TOO_OLD = "not supported, please upgrade qvsd to the latest version";
