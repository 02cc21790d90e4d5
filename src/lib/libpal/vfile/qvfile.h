// Buffered file streams: `qvfile` reads and writes a file (through `os_file`)
// or text held in memory through a private 262144-byte buffer, line by line
// or in blocks, with positioning and flushing. Text streams (mode without
// "b") never show a leading UTF-8 byte-order mark and drop carriage returns
// on reading.
//
// Ownership: a stream belongs to the layer from open to `qvclose`, which
// frees it in every case. Every operation takes the stream's own lock, so a
// stream may be shared by threads; using a null or closed stream stops the
// process (hard assertion). Opening and closing writable streams and
// `qvflush(nullptr)` share the writable-stream registry, which has no lock:
// callers must not run them at the same time on different threads.
#pragma once
#include <cstddef>
#include <cstdint>

struct qvfile;

constexpr uint32_t VFILE_MAGIC = 0x5646494C;

// Stream flags.
enum : uint32_t {
  QVFILE_F_NO_READ = 0x2,   // modes "w" and "a" without "+"
  QVFILE_F_NO_WRITE = 0x4,  // mode "r" without "+"
  QVFILE_F_APPEND = 0x8,    // mode "a"
  QVFILE_F_BINARY = 0x10,   // the mode holds "b"
  QVFILE_F_EOF = 0x100,     // end of input was met
  QVFILE_F_ERROR = 0x200,   // an error was met
};

// The standard streams, made by `qvfile_init` over the standard-stream files
// (their handles are never closed by the layer); null before `qvfile_init`
// and after `qvfile_exit`.
extern qvfile* qv_stdin;
extern qvfile* qv_stdout;
extern qvfile* qv_stderr;

// Creates the registries and the three standard streams (opening the
// standard-stream files when that has not happened yet). Runs once in the
// platform start; a second call does nothing. Gives 0.
int qvfile_init();
// Flushes every writable stream, closes the standard streams and frees the
// registries. Streams still open stay open (and usable) but are forgotten.
void qvfile_exit();
// Runs `qvfile_init` (with the warning "pl_init must call..") when the layer
// was not started yet. Gives 0.
int qvfile_check_api();

// Opens a stream by path (or "file://" URL; a query after "?" is ignored) and
// mode ("r", "w", "a", each optionally followed by "+", "b", "t"). `share`
// is 16, 32, 48, 64 or 128; another value fails with errno from
// VERR_INVALID_PARAMETER. Null on failure.
qvfile* qvopen(const char* path, const char* mode, int share = 32);
// A read-only stream over NUL-terminated text in memory. The text is not
// copied and must outlive the stream. Null on failure.
qvfile* qvopen_str(const char* text);
// Flushes, closes the handle and frees the stream. 0 when the flush and the
// close succeeded, else -1.
int qvclose(qvfile* f);

// Whole items transferred (count when all went through, 0 when size or count
// is 0). A text stream drops carriage returns while reading.
size_t qvread(void* buf, size_t size, size_t count, qvfile* f);
size_t qvwrite(const void* buf, size_t size, size_t count, qvfile* f);
// One line (up to size - 1 bytes, line feed kept) into buf, NUL-terminated;
// a final "\r\n" becomes "\n" and a final lone "\r" is removed. Size 1 gives
// "", size 0 gives null; null at the end of input with nothing read or on an
// error.
char* qvgets(char* buf, int size, qvfile* f);

// 0 or -1. Clears the end-of-input flag on success.
int qvseek(qvfile* f, int64_t off, int whence);
// The stream's position, or a negative value.
int64_t qvtell(qvfile* f);
// Hands written bytes to the driver and forgets the buffer; 0 or -1. A null
// stream flushes every writable stream and gives 0.
int qvflush(qvfile* f);
// 1 when the flag is set, else 0.
int qveof(qvfile* f);
int qverror(qvfile* f);
// The descriptor of a stream over a local file (its os_file handle minus 1);
// 0 for a stream without an os_file handle (a memory stream).
int qvfileno(qvfile* f);

// Optional transform hook of an encryption provider.
//   open (algorithm, key) gives a provider handle or 0 (refusal);
//   close (handle);
//   transform (handle, direction 0 read / 1 write, bytes changed in place,
//              length, file offset of the first byte).
using qvfile_crypt_open_fn = uintptr_t (*)(const char* alg, const char* key);
using qvfile_crypt_close_fn = void (*)(uintptr_t h);
using qvfile_crypt_transform_fn = void (*)(uintptr_t h, int direction, uint8_t* bytes, size_t len,
                                           int64_t offset);
// Registers the provider: all three must be given (hard assertion). Set once,
// before streams with transforms exist. Gives 0.
int qvfile_set_crypt_func(qvfile_crypt_open_fn o, qvfile_crypt_close_fn c, qvfile_crypt_transform_fn d);
// Gives the stream the provider's transform for (alg, key): 0, or -1 when no
// provider is registered or it refuses (the stream stays open unchanged).
int qvfile_set_key(qvfile* f, const char* alg, const char* key);
