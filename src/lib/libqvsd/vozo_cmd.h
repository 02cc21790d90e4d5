// Command indexes of binary requests and codes of text commands, shared by
// the client and the daemon.
#pragma once
#include <cstdint>

enum vozo_cmd : int {
  VOZO_CMD_LOGIN = 1,      // "user", "passwd" -> "os_type"
  VOZO_CMD_BYE = 2,        // empty body, no answer
  VOZO_CMD_LSBLK = 3,      // "param" -> "lsblk"
  VOZO_CMD_INFO = 4,       // "param" -> "info"
  VOZO_CMD_STATFS = 5,     // "path" -> flags, name_len, *_bytes, fs_name, vol_name
  VOZO_CMD_STAT = 6,       // "path" -> stat attributes (short form)
  VOZO_CMD_STAT_NS = 7,    // "path" -> stat attributes (long form)
  VOZO_CMD_IOCTL2 = 8,     // "fd", "cmd", "data", "olen" -> "data"
  VOZO_CMD_WRITE_SMALL = 9,  // "path", "name", "flags", "len", "data" (packed) -> "len"
  VOZO_CMD_OPEN = 10,      // "path", "mode" -> "fd"
  VOZO_CMD_CLOSE = 11,     // "fd"
  VOZO_CMD_READ = 12,      // "fd", "len" -> "len", "flags", "data" (packed)
  VOZO_CMD_WRITE = 13,     // "fd", "flags", "len", "data" (packed) -> "len"
  VOZO_CMD_FD_OP = 14,     // "fd"
  VOZO_CMD_SEEK = 15,      // "fd", "offset", "mode" -> "offset"
  VOZO_CMD_SET_SIZE = 16,  // "fd", "len"
  VOZO_CMD_FILE_INFO = 19, // "fd" -> "type", "len", "offset", "sector_bytes", "info"
  VOZO_CMD_IOCTL = 20,     // "fd", "cmd", "len", "data"
  VOZO_CMD_FSTAT = 21,     // "fd" -> stat attributes (short form)
  VOZO_CMD_SET_FTIME = 22, // "fd", "time_access", "time_write", "time_create"
  VOZO_CMD_RANGE_OP = 23,  // "fd", "type", "offset", "len"
  VOZO_CMD_WOPEN = 24,     // "path", "desire_access", "share_mode", "sec_attrib", "creat_disp", "flag_attrib", "temp_handle" -> "fd"
  VOZO_CMD_OPEN2 = 25,     // "path", "flag", "mode" -> "fd"
  VOZO_CMD_FSTAT_NS = 26,  // "fd" -> stat attributes (long form)
  VOZO_CMD_SET_FTIME_NS = 27,  // as 22 plus "time_access_ns", "time_write_ns", "time_create_ns"
  VOZO_CMD_LSTAT = 28,     // "path" -> stat attributes (long form)
  VOZO_CMD_PREAD = 29,     // "fd", "len", "offset" -> as 12
  VOZO_CMD_PWRITE = 30,    // "fd", "flags", "len", "offset", "data" -> "len"
  VOZO_CMD_OPENDIR = 41,   // "path", "pattern" -> "fd"
  VOZO_CMD_READDIR = 42,   // "fd", "len" -> "len", "data" (packed short entry lines)
  VOZO_CMD_CLOSEDIR = 43,  // "fd"
  VOZO_CMD_READDIR_NS = 44,  // "fd", "len" -> "len", "data" (packed long entry lines)
  VOZO_CMD_OPENDIR2 = 45,  // "path", "pattern", "flag" -> "fd"
  VOZO_CMD_LOGIN2 = 90,    // "user", "ver" -> "ver", "cert"
  VOZO_CMD_LOGIN2_KEY = 91,  // "lkey"
};

// Text command codes. F: file-ioctl transport (20), R: the transport with a
// reply (8). Codes are numbered per transport.
enum vozo_code : int {
  VOZO_CODE_OWNER_ID = 12,    // R: "uid|gid\tname" -> decimal id
  VOZO_CODE_SET_PACK = 10001, // F: codec name
  VOZO_CODE_NOOP = 10002,     // F: nothing
  VOZO_CODE_STAT = 10006,     // R: "path\tflag(hex)" -> stat line
  VOZO_CODE_UTIME = 10029,    // F: as 10030, following links
  VOZO_CODE_LUTIME = 10030,   // F: "path\tas\tws\tcs\tans\twns\tcns"
  VOZO_CODE_RMDIR2 = 10036,   // F: "path\tflag"
  VOZO_CODE_REMOVE2 = 10037,  // F: "path\tflag"
  VOZO_CODE_SET_META = 10038, // F: "path\ttype\tmode\tattrib\tctime\tmtime\tatime\tuid\tgid"
  VOZO_CODE_SET_FMETA = 10039,  // F on a file: "type\tmode\tattrib\tctime\tmtime\tatime\tuid\tgid"
  VOZO_CODE_CREATE = 10040,   // F: "path\tlink\ttype\tmode\tattrib\tctime\tmtime\tatime\tuid\tgid"
  VOZO_CODE_CREATE_ZZ = 10041,  // F: as 10040, the path in composite (escaped) form
  VOZO_CODE_MKDIRS = 10042,   // F: path, parents included
  VOZO_CODE_CLOSE_META = 10043, // F on a file: as 10039, then close
  VOZO_CODE_READ_TIMEOUT = 10100,   // F on a file: milliseconds
  VOZO_CODE_WRITE_TIMEOUT = 10105,  // F on a file: milliseconds
  VOZO_CODE_HASH_INIT = 10103,    // R on a file: "fd(hex)\tp1\tp2\tflag\tnames"
  VOZO_CODE_HASH_BLOCK = 10104,   // R on a file: "offset\tlength" -> hash reply
  VOZO_CODE_HASH_RECORDS = 10105, // R on a file: "count" -> hash reply
  VOZO_CODE_PWRITEX = 10108,      // R on a file: "offset\tlength" -> count written
  VOZO_CODE_HASH_GET2 = 10113,    // R on a file: nothing -> final hash result
  VOZO_CODE_BLOCK_X1 = 10114,     // R on a file: block exchanges of the big-file adapter
  VOZO_CODE_BLOCK_X2 = 10115,
  VOZO_CODE_RDIR_OPEN = 10120,    // R: "dir\tflag(hex)\ttimeout\tinclude\texclude\tdir_include\tdir_exclude\tmisc_exclude"
  VOZO_CODE_RDIR_CLOSE = 10121,   // R
  VOZO_CODE_RDIR_ENUM = 10122,    // R: absolute directory
  VOZO_CODE_RDIR_READ = 10123,    // R: -> records of one enumerator read
  VOZO_CODE_MFILE_OPEN = 10130,   // R: "max\ttimeout\tdel_flag\tuid(hex)\tgid(hex)\tfile_mode(hex)\tdir_mode(hex)"
  VOZO_CODE_MFILE_CLOSE = 10131,  // R
  VOZO_CODE_MFILE_RESULTS = 10132,  // R: -> batch results
  VOZO_CODE_MFILE_READ = 10133,     // R: "dir\tlist": batch command 1
  VOZO_CODE_MFILE_MKDIRS = 10134,   // 2
  VOZO_CODE_MFILE_WRITE = 10135,    // 3
  VOZO_CODE_MFILE_DEL_FILES = 10136,  // 4
  VOZO_CODE_MFILE_DEL_DIR_FILES = 10138,  // 5 (sent with an empty list)
  VOZO_CODE_MFILE_INIT_SYNC = 10140,  // 8
  VOZO_CODE_MFILE_HLINKS = 10141,     // 9
};

// The answer of a server to a command it does not know.
inline constexpr const char* VOZO_UNSUPPORTED_TEXT = "unsupported";

// The error a daemon answers a connection or a login with when it serves as
// many clients as it may: worth trying again later, unlike a refused login.
inline constexpr int32_t VOZO_ERR_SERVER_FULL = -80;
