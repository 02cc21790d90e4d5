// Files on the server: open variants, reads and writes in blocks of the
// context's block size (with or without an offset, the data packed with the
// negotiated codec), seek, set size, fstat, file times, file information,
// metadata of the open file, close (plain or with metadata) and the
// one-request write of a small file.
//
// A file handle belongs to the client context that opened it: the context
// lists it and frees what is still open at vozo_cli_exit (without sending
// anything). After a reconnect the remote descriptors of the old handles
// are gone; callers reopen. Results: 0, a count, or a handle; -1 / null
// with the client context's error (c->err) filled. One thread at a time,
// like the context.
#pragma once
#include <cstdint>
#include <string>

#include "libpal/os/entry.h"
#include "libpal/os/listdir.h"
#include "libqvsd/vozo_cli.h"

// Open-mode bits with a meaning of their own for remote opens.
enum : uint64_t {
  VOZO_OPEN_STREAM = 0x80000,   // the path is a composite name (sent escaped)
  VOZO_OPEN_V167 = 0x10000,     // needs server 1.6.7
  VOZO_OPEN_V182 = 0x100000,    // needs server 1.8.2
  // A write open that must change the file under its own name: the daemon
  // otherwise builds new content in a temporary beside the file and puts it
  // in place only at a close with metadata.
  VOZO_OPEN_INPLACE = 0x400000,
};

struct vozo_file {
  vozo_cli* cli = nullptr;
  std::string path;
  uint64_t mode = 0;
  int64_t fd = -1;   // the server's descriptor
  int64_t pos = 0;   // current position
  bool read_timeout_pending = false;   // send 10100 before the first read (Windows servers)
  bool write_timeout_pending = false;  // send 10105 before the first write
  // The first block write that failed after its write call had returned
  // (its answer read later): the status, the block's offset and the error.
  // Every later write and the close report it; the close then drops the
  // new content instead of putting it in place.
  int wfail = 0;
  int64_t wfail_off = -1;
  errp wfail_err;
};

// What 10038, 10039, 10040 and 10043 carry (times in seconds).
struct vozo_meta {
  int32_t type = 0;
  uint32_t mode = 0;
  uint32_t attrib = 0;
  uint64_t ctime = 0, mtime = 0, atime = 0;
  uint32_t uid = 0, gid = 0;
};

// File information (command 19).
struct vozo_file_info {
  uint32_t type = 0;
  uint64_t len = 0;
  uint64_t offset = 0;
  uint32_t sector_bytes = 0;
  std::string info;  // at most 127 characters
};

// Opens `path` with the file-layer open flags `mode` (command 10); the
// version gates of VOZO_OPEN_V167 / VOZO_OPEN_V182 apply before sending.
vozo_file* vozo_cli_open(vozo_cli* c, const std::string& path, uint64_t mode);
// The same for a write into the partial temporary `partial` (a name of
// the form of os_tmp_partial_name) beside `path`: the daemon resumes it
// when it is there and usable, else makes it under that name, and keeps
// it when the file is closed without metadata or the session ends.
vozo_file* vozo_cli_open_partial(vozo_cli* c, const std::string& path, uint64_t mode, const std::string& partial);
vozo_file* vozo_cli_open2(vozo_cli* c, const std::string& path, int32_t flag, int32_t mode);
vozo_file* vozo_cli_wopen(vozo_cli* c, const std::string& path, int32_t desire_access, int32_t share_mode,
                          int32_t creat_disp, int32_t flag_attrib, int64_t temp_handle);

// Closes the file (11), or with `meta` sets that metadata and closes
// (10043); frees the handle either way. 0 or -1.
int vozo_cli_close(vozo_file* f, const vozo_meta* meta);

// Reads up to `n` bytes at the position (or at `off` when it is >= 0)
// block by block; stops at the first short block. The count, or -1.
// Positioned reads keep their blocks in flight together; a read of whole
// blocks also asks for the blocks that follow it, which the next read at
// that offset takes (any other exchange drops them).
int64_t vozo_cli_read(vozo_file* f, void* buf, int64_t n, int64_t off = -1);
// Writes `n` bytes likewise; a short count from the server ends the loop.
// Positioned writes go out without waiting for their answers, up to a
// window of bytes in flight: the count returned is what was sent, and a
// block that fails later fails the next write or the close (wfail).
int64_t vozo_cli_write(vozo_file* f, const void* buf, int64_t n, int64_t off = -1);
// Reads the answers of the file's writes still in flight: 0, or -1 with
// the first failed block's error in the context's error.
int vozo_cli_file_flush(vozo_file* f);
// The bytes of block writes a context keeps in flight at most, from its
// round trip and the rate its answers come back at.
int64_t vozo_cli_write_window(const vozo_cli* c);
// New position, or -1. `whence` is SEEK_SET, SEEK_CUR or SEEK_END.
int64_t vozo_cli_seek(vozo_file* f, int64_t off, int whence);
int vozo_cli_set_size(vozo_file* f, int64_t len);
int vozo_cli_fstat(vozo_file* f, os_dirent* out);
// Access, write and create times (seconds and nanoseconds; 22 or 27).
int vozo_cli_set_ftime(vozo_file* f, os_time atime, os_time mtime, os_time ctime);
int vozo_cli_file_info(vozo_file* f, vozo_file_info* out);
// Metadata of the open file (10039).
int vozo_cli_set_fmeta(vozo_file* f, const vozo_meta& meta);
// Writes the small file `name` in the directory `path` in one request (9).
// The count written, or -1.
int64_t vozo_cli_write_small(vozo_cli* c, const std::string& path, const std::string& name, int32_t flags,
                             const void* data, int32_t len);
