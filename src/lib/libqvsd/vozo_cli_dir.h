// Directories on the server. The remote enumeration (10120..10123) runs the
// daemon's directory enumerator with the same open parameters as a local
// one and hands back exactly what one read of it returned; the classic
// directory handle (41..45) reads one directory as blocks of entry lines.
//
// Results: 0 or a count; -1 / null with the context's error filled. One
// thread at a time, like the context.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/os/listdir.h"
#include "libqvsd/vozo_cli.h"

// The enumerator's open parameters (flag, read time-out in milliseconds and
// the five pattern texts; absent ones empty).
struct vozo_rdir_param {
  uint32_t flag = 0;
  uint32_t timeout = 0;
  std::string include, exclude, dir_include, dir_exclude, misc_exclude;
};

// Opens the remote enumeration of `dir` (server 1.8.5).
int vozo_cli_rdir_open(vozo_cli* c, const std::string& dir, const vozo_rdir_param& p);
int vozo_cli_rdir_close(vozo_cli* c);
// Asks for the single-directory listing of the absolute path `dir`.
int vozo_cli_rdir_enum(vozo_cli* c, const std::string& dir);
// One read of the server's enumerator into `buf` (at most `len` bytes): the
// count, 0 when nothing arrived within the server's time-out, or -1.
int vozo_cli_rdir_read(vozo_cli* c, char* buf, uint32_t len);
// The same two requests in halves, for several in flight together: the
// sends queue the request (0, or -1 when it could not be sent: the requests
// in flight are then lost); each receive takes the oldest answer, which
// must be of its kind (an enumeration's: 0 or -1; a read's: as
// vozo_cli_rdir_read).
int vozo_cli_rdir_enum_send(vozo_cli* c, const std::string& dir);
int vozo_cli_rdir_enum_recv(vozo_cli* c);
int vozo_cli_rdir_read_send(vozo_cli* c, uint32_t len);
int vozo_cli_rdir_read_recv(vozo_cli* c, char* buf, uint32_t len);

// Classic directory handle, listed by its context like file handles.
struct vozo_dir {
  vozo_cli* cli = nullptr;
  int64_t fd = -1;
  std::string buf;     // entry lines of the current block, unpacked
  size_t cursor = 0;   // next line in buf
  bool refill = true;  // buf is used up
  os_dirent ent;       // the record each read fills
  int64_t count = 0;   // entries returned so far
};

// Opens `path` (45 from servers with has_v185, else 41; a non-zero flag
// without has_v185 fails with -37 before sending).
vozo_dir* vozo_cli_opendir(vozo_cli* c, const std::string& path, const std::string& pattern, int32_t flag);
// The next entry, or null at the end (context error 0) or on failure. A
// failed exchange closes the connection (the caller reconnects).
const os_dirent* vozo_cli_readdir(vozo_dir* d);
// Sends closedir (43) and frees the handle.
int vozo_cli_closedir(vozo_dir* d);
