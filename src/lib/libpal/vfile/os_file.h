// The virtual file layer: every local file the program opens is an `os_file`,
// an opaque driver handle paired with a constant table of operations. The
// driver is picked from the path at open: the local-file driver, one of the
// special devices "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/null",
// "/dev/zero", "/dev/random", or the "xattr" stream driver for a multi-part
// name "file\0X\0attr\0\0" that addresses an extended attribute of the user
// namespace (final link not followed).
//
// Ownership: `os_file_open` returns a plain pointer to an object created with
// `new`; the caller owns it and must hand it to `os_file_close`, which frees
// it in every case. An `os_file` is used by one thread at a time; the layer
// keeps no shared state besides its constant driver tables (and the three
// standard-stream files, opened once by `os_file_std_init`).
#pragma once
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>

// Open-flag word. The same bits travel unchanged as the open mode of remote
// files, so they are shared vocabulary.
enum : uint32_t {
  OS_FILE_RDONLY = 0x1,          // open for reading only
  OS_FILE_WRONLY = 0x2,          // open for writing only
  OS_FILE_RDWR = 0x4,            // open for reading and writing
  OS_FILE_CREATE = 0x8,          // create when missing (mode 0644, parents made on retry)
  OS_FILE_APPEND = 0x10,         // append
  OS_FILE_TRUNC = 0x20,          // truncate at open
  OS_FILE_ENG_READ_A = 0x80,     // set by the copy engine on files it reads; drivers ignore it
  OS_FILE_SYNC = 0x800,          // synchronous writes
  OS_FILE_ENG_READ_B = 0x1000,   // set by the copy engine on files it reads; drivers ignore it
  OS_FILE_REMOTE_A = 0x10000,    // meaningful to remote opens only
  OS_FILE_SPARSE = 0x20000,      // sparse write mode (holes for zero runs)
  OS_FILE_ENG_WRITE = 0x40000,   // set by the copy engine on files it writes; drivers ignore it
  OS_FILE_STREAM = 0x80000,      // the path is a multi-part name that may name a stream
  OS_FILE_REMOTE_B = 0x100000,   // meaningful to remote opens only
  OS_FILE_RAW_PATH = 0x200000,   // use the path as given, without normalisation
};

// Control codes issued through `os_file_ioctl`.
enum : int {
  OS_FILE_CAN_SPARSE = 4,   // no argument; true when the driver supports sparse writes
  OS_FILE_WRITE_RANGE = 5,  // os_file_range
  OS_FILE_SET_TIMES = 6,    // os_file_times
  OS_FILE_SET_MODE = 12,    // uint32_t permission bits
  OS_FILE_SET_OWNER = 13,   // os_file_owner
};

// Argument of OS_FILE_WRITE_RANGE: positional write of the whole range.
struct os_file_range {
  const void* data;
  int64_t offset;
  int64_t length;
};

// Argument of OS_FILE_SET_TIMES. The access time is left alone when
// `atime_set` is 0, the modification time when `mtime_sec` is 0.
struct os_file_times {
  int64_t atime_sec;
  uint32_t atime_nsec;
  int64_t mtime_sec;
  uint32_t mtime_nsec;
  int64_t atime_set;
};

// Argument of OS_FILE_SET_OWNER.
struct os_file_owner {
  uint32_t uid;
  uint32_t gid;
};

// A driver's handle: never 0 for an open file (0 is every `init`'s failure).
using os_file_handle_t = uintptr_t;

// One constant table per driver. A driver leaves a slot null when it does not
// support the operation; calling through an empty slot is a soft assertion
// failure ("ctx->ops-><slot>") and gives -1 or false. Byte counts are -1 on
// failure with errno set; `read` gives 0 at the end of the file.
struct os_file_ops {
  const char* name;  // "file", "stdin", "stdout", "stderr", "null", "zero", "random", "xattr"
  os_file_handle_t (*init)(const char* path, uint32_t flags);
  os_file_handle_t (*init_stream)(const char* file, const char* type, const char* stream, uint32_t flags);
  bool (*exit)(os_file_handle_t h);
  int64_t (*read)(os_file_handle_t h, void* buf, int64_t len);
  int64_t (*writ)(os_file_handle_t h, const void* buf, int64_t len);
  int64_t (*pread)(os_file_handle_t h, void* buf, int64_t len, int64_t off);
  int64_t (*pwrit)(os_file_handle_t h, const void* buf, int64_t len, int64_t off);
  int64_t (*readv)(os_file_handle_t h, const struct iovec* iov, int cnt);
  int64_t (*writv)(os_file_handle_t h, const struct iovec* iov, int cnt);
  int64_t (*preadv)(os_file_handle_t h, const struct iovec* iov, int cnt, int64_t off);
  int64_t (*pwritv)(os_file_handle_t h, const struct iovec* iov, int cnt, int64_t off);
  bool (*sync)(os_file_handle_t h);
  bool (*truncate)(os_file_handle_t h, int64_t len);
  int64_t (*seek)(os_file_handle_t h, int64_t off, int whence);  // whence 0 start, 1 current, 2 end
  int64_t (*offset)(os_file_handle_t h);
  int64_t (*size)(os_file_handle_t h);
  bool (*ioctl)(os_file_handle_t h, int code, void* arg, int64_t len);  // false with errno set
};

// One open file. Fields are readable by callers (e.g. `ops->readv`); only the
// layer changes them.
struct os_file {
  os_file_handle_t handle = 0;
  const os_file_ops* ops = nullptr;
  std::string path;          // as resolved at open; a stream keeps its whole multi-part name
  int64_t size = 0;          // logical size, kept in sparse mode only
  bool sparse = false;       // close truncates to `size` and syncs
  bool write_zeros = false;  // sparse mode over old content: zero runs are still written
};

// Opens `path` with the open-flag word. Gives the new file or null with errno
// set; nothing stays allocated on failure.
os_file* os_file_open(const char* path, uint32_t flags);
// Opens through a given driver table (for drivers the path does not select,
// such as a remote-file driver): `path` is handed to its `init` as given, and
// the sparse set-up of `os_file_open` applies. Null with errno set on failure.
os_file* os_file_open_ops(const os_file_ops* ops, const char* path, uint32_t flags);
// Closes and frees the file (also when the driver's close fails, which is
// logged). In sparse mode the file is first truncated to its logical size
// and synced; a failure there also gives false.
bool os_file_close(os_file* file);

int64_t os_file_read(os_file* file, void* buf, int64_t len);
int64_t os_file_write(os_file* file, const void* data, int64_t len);
int64_t os_file_pread(os_file* file, void* buf, int64_t len, int64_t off);
// Positional write. In sparse mode (and `off` != -1) runs of zero bytes in
// 65536-byte pieces become holes (or are written through OS_FILE_WRITE_RANGE
// when `write_zeros` is set); skipped bytes count as written.
int64_t os_file_pwrit(os_file* file, const void* data, int64_t len, int64_t off);
int64_t os_file_seek(os_file* file, int64_t off, int whence);
// Size in bytes; devices without a seekable end are measured (block-device
// query, else a probe by 4096-byte reads). -1 on failure.
int64_t os_file_size(os_file* file);
bool os_file_fsync(os_file* file);
bool os_file_ftruncate(os_file* file, int64_t len);
// Issues a control code (see the OS_FILE_* codes); a null file gives false.
bool os_file_ioctl(os_file* file, int code, void* arg, int64_t len);

// Thin wrappers over the control codes.
bool os_file_write_range(os_file* file, const void* data, int64_t off, int64_t len);
bool os_file_set_times(os_file* file, const os_file_times& times);
bool os_file_set_mode(os_file* file, uint32_t mode);
bool os_file_set_owner(os_file* file, uint32_t uid, uint32_t gid);

// The driver handle (0 for a null file); for the local driver the descriptor
// plus 1.
os_file_handle_t os_file_handle(const os_file* file);
// The resolved path ("" for a null file). Valid while the file is open.
const char* os_file_path(const os_file* file);

// Whole-file helpers. Both give nullopt when the file cannot be opened or
// read. `os_file_read_text` stops at the first short 4096-byte block;
// `os_file_read_all` reads to the end and also stores the length.
std::optional<std::string> os_file_read_text(const char* path);
std::optional<std::string> os_file_read_all(const char* path, int64_t* length_out);
// -1 when the path cannot be examined, 0 for a directory, 1 otherwise.
int os_path_is_file(const char* path);

// The three standard-stream files ("/dev/stdin" with flags 0x1, "/dev/stdout"
// and "/dev/stderr" with 0x2), opened once for the life of the process by
// the platform start. Safe to call from any thread, any number of times.
void os_file_std_init();
// 0, 1 or 2 gives the file opened by `os_file_std_init`, null before it.
os_file* os_file_std(int fd);
