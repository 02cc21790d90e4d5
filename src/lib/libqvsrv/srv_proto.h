// The command numbers the daemon answers, and the fixed values of its
// answers. Binary commands travel in the frame's command byte; text
// commands travel inside binary command 8 (with a reply) or 20 (without).
#pragma once
#include <cstdint>

enum : int {
  SRV_CMD_LOGIN = 1,        // first login scheme; user ":" is the probe
  SRV_CMD_GOODBYE = 2,      // no answer; the session ends
  SRV_CMD_INFO = 4,
  SRV_CMD_STATFS = 5,
  SRV_CMD_STAT = 6,         // stat by path, links followed
  SRV_CMD_STAT_EX = 7,      // the same with nanoseconds and st_ fields
  SRV_CMD_IOCTL_REPLY = 8,  // text command with a reply
  SRV_CMD_IOCTL = 20,       // text command without a reply
  SRV_CMD_LSTAT = 28,       // stat by path, final link not followed
  SRV_CMD_LOGIN2 = 90,      // second login scheme: user in, challenge out
  SRV_CMD_LOGIN3 = 91,      // second login scheme: login key in
};

enum : int {
  SRV_TXT_OWNER = 12,       // "uid"/"gid" TAB name -> decimal id
  SRV_TXT_CODEC = 10001,    // codec name
  SRV_TXT_NOOP = 10002,     // round-trip measurement
  SRV_TXT_STAT = 10006,     // path TAB flag -> stat line
};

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
