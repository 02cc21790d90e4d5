// Command indexes of binary requests and codes of text commands, shared by
// the client and the daemon.
#pragma once

enum vozo_cmd : int {
  VOZO_CMD_LOGIN = 1,      // "user", "passwd" -> "os_type"
  VOZO_CMD_BYE = 2,        // empty body, no answer
  VOZO_CMD_LSBLK = 3,      // "param" -> "lsblk"
  VOZO_CMD_INFO = 4,       // "param" -> "info"
  VOZO_CMD_STATFS = 5,     // "path" -> flags, name_len, *_bytes, fs_name, vol_name
  VOZO_CMD_STAT = 6,       // "path" -> stat attributes (short form)
  VOZO_CMD_STAT_NS = 7,    // "path" -> stat attributes (long form)
  VOZO_CMD_IOCTL2 = 8,     // "fd", "cmd", "data", "olen" -> "data"
  VOZO_CMD_IOCTL = 20,     // "fd", "cmd", "len", "data"
  VOZO_CMD_LSTAT = 28,     // "path" -> stat attributes (long form)
  VOZO_CMD_LOGIN2 = 90,    // "user", "ver" -> "ver", "cert"
  VOZO_CMD_LOGIN2_KEY = 91,  // "lkey"
};

// Text command codes.
enum vozo_code : int {
  VOZO_CODE_OWNER_ID = 12,    // reply transport: "uid|gid\tname" -> decimal id
  VOZO_CODE_SET_PACK = 10001, // file-ioctl transport: codec name
  VOZO_CODE_NOOP = 10002,     // file-ioctl transport: nothing
  VOZO_CODE_STAT = 10006,     // reply transport: "path\tflag(hex)" -> stat line
};

// The answer of a server to a command it does not know.
inline constexpr const char* VOZO_UNSUPPORTED_TEXT = "unsupported";
