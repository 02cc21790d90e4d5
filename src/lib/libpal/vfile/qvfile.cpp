// Buffered streams over the stream drivers: mode parsing, the buffer in its
// three uses (idle, reading, writing), line reading, positioning, the
// writable-stream registry and the transform hook.
#include "libpal/vfile/qvfile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/vfile/os_file.h"
#include "libpal/vfile/qvfile_drv.h"
#include "libpal/vfile/qvfile_url.h"

namespace {

// Puts one buffer per stream between callers and a driver, used either to read ahead or to collect
// writes. Stream calls check and lock the record through QVLOCK, then use helpers that reach the
// driver by drv_read and hand_over, where the transform is applied. Going from writing to reading
// flushes; going from reading to writing drops unread bytes. The registry made by qvfile_init must
// exist before a stream is made, so the open calls create it when needed. Closing flushes, closes
// the driver handle if owned, and frees the record.
constexpr size_t kBufferSize = 262144;

enum class buf_use { idle, reading, writing };

}  // namespace

struct qvfile {
  uint32_t magic = VFILE_MAGIC;
  uint32_t flags = 0;
  const qvfile_drv* driver = nullptr;
  // Decides which pair of indexes below is meaningful; the other pair is not consulted.
  buf_use use = buf_use::idle;
  size_t read_pos = 0, read_end = 0;     // unread bytes, in reading use
  size_t write_base = 0, write_pos = 0;  // bytes not yet handed over, in writing use
  std::unique_ptr<uint8_t[]> buffer;
  size_t buffer_size = kBufferSize;
  std::mutex lock;
  // Only the value 1 lets qvclose close the driver handle; the standard streams are made with 0.
  int32_t owns_handle = 1;
  // Handle from the installed transform provider; 0 means that bytes pass unchanged.
  uintptr_t crypt = 0;
  // Belongs to the driver. For the local driver it is an os_file pointer stored as an integer.
  uintptr_t handle = 0;
  bool registered = false;
};

qvfile* qv_stdin = nullptr;
qvfile* qv_stdout = nullptr;
qvfile* qv_stderr = nullptr;

namespace {

// The three functions are installed together, so testing `open` alone tells whether a provider
// exists.
struct crypt_hook {
  qvfile_crypt_open_fn open = nullptr;
  qvfile_crypt_close_fn close = nullptr;
  qvfile_crypt_transform_fn transform = nullptr;
};

// Every open stream without the no-writing flag, for flush-all.
std::unique_ptr<std::vector<qvfile*>> g_write_fp_array;
// Mounted volumes; nothing mounts one in this program.
std::unique_ptr<std::vector<const qvfile_drv*>> g_vfs_mount_array;
crypt_hook g_crypt;

// The guard lasts until the end of the enclosing scope. The mutex is not recursive, so code
// holding it must call the `_locked` helpers and not the public functions.
#define QVLOCK(f)                   \
  PL_ASSERT(f!=NULL);               \
  PL_ASSERT(f->magic==VFILE_MAGIC); \
  std::lock_guard<std::mutex> qvlock_guard_(f->lock)

size_t unread(const qvfile* f) { return f->use == buf_use::reading ? f->read_end - f->read_pos : 0; }
size_t pending(const qvfile* f) { return f->use == buf_use::writing ? f->write_pos - f->write_base : 0; }

// Forgets buffered bytes without telling the driver. Callers that still need them must flush, or
// seek the driver back, first.
void set_idle(qvfile* f) {
  f->use = buf_use::idle;
  f->read_pos = f->read_end = f->write_base = f->write_pos = 0;
}

// One driver read, transformed when the stream has a provider handle.
int64_t drv_read(qvfile* f, uint8_t* dst, size_t n) {
  int64_t pos = 0;
  if (f->crypt != 0) {
    // The transform needs the file offset of the first byte, which has to be taken before the read
    // moves it.
    pos = f->driver->seek(f->handle, 0, 1);
    if (pos < 0) return -1;
  }
  const int64_t r = f->driver->read(f->handle, dst, static_cast<int64_t>(n));
  if (r > 0 && f->crypt != 0) g_crypt.transform(f->crypt, 0, dst, static_cast<size_t>(r), pos);
  return r;
}

// Hands bytes to the driver, retrying short writes. `bytes` may be changed
// in place by the transform. `done` receives the count written.
bool hand_over(qvfile* f, uint8_t* bytes, size_t n, size_t* done) {
  *done = 0;
  if (f->driver->write == nullptr) return false;
  if (f->crypt != 0) {
    // Appended bytes land at the end of the file, so their offset is measured from there and not
    // from the current position.
    const int64_t pos = f->driver->seek(f->handle, 0, (f->flags & QVFILE_F_APPEND) ? 2 : 1);
    if (pos < 0) return false;
    g_crypt.transform(f->crypt, 1, bytes, n, pos);
  }
  // The transform has already covered all n bytes, so a retry after a short write sends the
  // remainder without transforming it twice.
  while (*done < n) {
    const int64_t w = f->driver->write(f->handle, bytes + *done, static_cast<int64_t>(n - *done));
    if (w <= 0) return false;
    *done += static_cast<size_t>(w);
  }
  return true;
}

// Hands the buffered written bytes to the driver and empties the buffer.
bool flush_written(qvfile* f) {
  const size_t n = pending(f);
  bool ok = true;
  if (n != 0) {
    size_t done;
    ok = hand_over(f, f->buffer.get() + f->write_base, n, &done);
    if (!ok) f->flags |= QVFILE_F_ERROR;
  }
  // The buffer is emptied on failure too: bytes not accepted by the driver are dropped and the
  // error flag records it.
  set_idle(f);
  return ok;
}

int flush_locked(qvfile* f) {
  if (f->use == buf_use::writing) return flush_written(f) ? 0 : -1;
  const size_t n = unread(f);
  // The driver is ahead of the caller by the unread bytes. With 262144 bytes buffered and 100
  // consumed, it moves back by 262044.
  if (n != 0 && f->driver->seek != nullptr) f->driver->seek(f->handle, -static_cast<int64_t>(n), 1);
  set_idle(f);
  return 0;
}

// Reads up to n bytes into dst; sets the end-of-input or error flag when it
// falls short.
size_t read_locked(qvfile* f, uint8_t* dst, size_t n) {
  if (f->use == buf_use::writing && !flush_written(f)) return 0;
  if (f->flags & QVFILE_F_NO_READ) {
    f->flags |= QVFILE_F_ERROR;
    return 0;
  }
  size_t got = 0;
  while (got < n) {
    const size_t avail = unread(f);
    if (avail != 0) {
      const size_t take = std::min(avail, n - got);
      std::memcpy(dst + got, f->buffer.get() + f->read_pos, take);
      f->read_pos += take;
      got += take;
      continue;
    }
    // Buffered bytes are served before this test. Once set, the flag stops further driver reads
    // until a seek clears it.
    if (f->flags & QVFILE_F_EOF) break;
    set_idle(f);
    const size_t want = n - got;
    // A request for 100 bytes on an empty buffer reads 99 directly and takes the last from a fresh
    // buffer fill. A request for one byte goes through the buffer alone, which keeps byte-wise
    // reading cheap.
    if (want > 1) {
      // Bulk reads go straight to the caller; the last byte comes through
      // the buffer so that it fills for the next call.
      const int64_t r = drv_read(f, dst + got, want - 1);
      if (r <= 0) {
        f->flags |= r < 0 ? QVFILE_F_ERROR : QVFILE_F_EOF;
        break;
      }
      got += static_cast<size_t>(r);
      // A short direct read is not taken as the end; the loop asks again for the rest.
      if (static_cast<size_t>(r) < want - 1) continue;
    }
    const int64_t r = drv_read(f, f->buffer.get(), f->buffer_size);
    if (r <= 0) {
      f->flags |= r < 0 ? QVFILE_F_ERROR : QVFILE_F_EOF;
      break;
    }
    f->use = buf_use::reading;
    f->read_pos = 0;
    f->read_end = static_cast<size_t>(r);
  }
  return got;
}

// One byte, or -1 at the end of input or on an error.
int getc_locked(qvfile* f) {
  uint8_t c;
  return read_locked(f, &c, 1) == 1 ? c : -1;
}

size_t write_locked(qvfile* f, const uint8_t* src, size_t n) {
  if (f->flags & QVFILE_F_NO_WRITE) {
    f->flags |= QVFILE_F_ERROR;
    return 0;
  }
  if (f->use != buf_use::writing) {
    set_idle(f);  // unread bytes are forgotten; the driver's position stays
    f->use = buf_use::writing;
  }
  // Data that fits is only copied. With 262000 bytes pending, 144 are free, so a write of 200
  // first flushes the buffer and then goes straight to the driver.
  if (n <= f->buffer_size - f->write_pos) {
    std::memcpy(f->buffer.get() + f->write_pos, src, n);
    f->write_pos += n;
    return n;
  }
  if (!flush_written(f)) return 0;
  f->use = buf_use::writing;
  size_t done = 0;
  bool ok;
  if (f->crypt != 0) {
    std::vector<uint8_t> copy(src, src + n);  // the transform must not change the caller's bytes
    ok = hand_over(f, copy.data(), n, &done);
  } else {
    // Casting away const is acceptable here because hand_over changes the bytes only when a
    // transform is active.
    ok = hand_over(f, const_cast<uint8_t*>(src), n, &done);
  }
  if (!ok) {
    f->flags |= QVFILE_F_ERROR;
    set_idle(f);
  }
  return done;
}

int seek_locked(qvfile* f, int64_t off, int whence) {
  // Relative seeks count from the caller's position. If the driver stands at 262144 with 262044
  // unread, the caller is at 100, and a seek of +10 becomes -262034, which lands at 110.
  if (whence == 1) off -= static_cast<int64_t>(unread(f));
  // Pending bytes belong at the old position, so they go out before the driver moves.
  if (f->use == buf_use::writing && !flush_written(f)) return -1;
  if (f->driver->seek == nullptr || f->driver->seek(f->handle, off, whence) < 0) return -1;
  set_idle(f);
  // The error flag is kept; only the end-of-input flag is cleared.
  f->flags &= ~QVFILE_F_EOF;
  return 0;
}

void registry_remove(qvfile* f) {
  if (!f->registered || !g_write_fp_array) return;
  auto& v = *g_write_fp_array;
  v.erase(std::remove(v.begin(), v.end(), f), v.end());
}

// Makes the stream record over an open driver handle and registers it when
// it is writable.
qvfile* make_stream(const qvfile_drv* drv, uintptr_t handle, uint32_t sflags, int32_t owns_handle) {
  auto f = std::make_unique<qvfile>();
  f->flags = sflags;
  f->driver = drv;
  f->handle = handle;
  f->owns_handle = owns_handle;
  // The memory is left uninitialised; the zero indexes keep it from being read before it is
  // filled.
  f->buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  if (!(sflags & QVFILE_F_NO_WRITE) && g_write_fp_array) {
    g_write_fp_array->push_back(f.get());
    f->registered = true;
  }
  return f.release();
}

// Skips a UTF-8 byte-order mark at the start of a readable text stream.
void skip_bom(qvfile* f) {
  if (f->flags & (QVFILE_F_NO_READ | QVFILE_F_BINARY)) return;
  std::lock_guard<std::mutex> guard(f->lock);
  uint8_t b[3];
  const size_t n = read_locked(f, b, 3);
  const bool bom = n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
  // Rewinds when there is no mark. The seek also clears the end-of-input flag that a file of fewer
  // than three bytes has just set.
  seek_locked(f, bom ? 3 : 0, 0);
}

// Mode text to open flags and stream flags; false for a bad first letter.
bool parse_mode(const char* mode, uint32_t* oflags, uint32_t* sflags) {
  switch (mode[0]) {
    case 'r': *oflags = OS_FILE_RDONLY; *sflags = QVFILE_F_NO_WRITE; break;
    case 'w': *oflags = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC; *sflags = QVFILE_F_NO_READ; break;
    case 'a':
      *oflags = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND;
      *sflags = QVFILE_F_NO_READ | QVFILE_F_APPEND;
      break;
    default: return false;
  }
  bool plus = false;
  bool binary = false;
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+' && !plus) {
      plus = true;
      *oflags = (*oflags & ~uint32_t{OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR}) | OS_FILE_RDWR;
      *sflags &= ~uint32_t{QVFILE_F_NO_READ | QVFILE_F_NO_WRITE};
    } else if (*p == 'b' && !binary) {
      binary = true;
      *sflags |= QVFILE_F_BINARY;
    } else if (*p != 't' || binary) {
      break;
    }
  }
  return true;
}

// Share value to the extra open-flag bits; false for an unknown value.
bool share_bits(int share, uint32_t oflags, uint32_t* extra) {
  switch (share) {
    case 16: *extra = 0; return true;
    case 32: *extra = 0x500; return true;
    case 48: *extra = 0x600; return true;
    case 64: *extra = 0x700; return true;
    // Compares the whole flag word, so "r" gets the extra bit while "r+" does not.
    case 128: *extra = oflags == OS_FILE_RDONLY ? 0x100 : 0; return true;
    default: return false;
  }
}

bool mode_and_share(const char* mode, int share, uint32_t* oflags, uint32_t* sflags) {
  if (!parse_mode(mode, oflags, sflags)) return false;
  uint32_t extra;
  // Uses the flags from the mode alone; the extra bits are merged only afterwards.
  if (!share_bits(share, *oflags, &extra)) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return false;
  }
  *oflags |= extra;
  return true;
}

}  // namespace

int qvfile_init() {
  if (g_write_fp_array) return 0;
  // Must come first, since os_file_std gives null until the files are opened.
  os_file_std_init();
  // Has to exist before the streams below are made, or the output streams would not be registered.
  // It also marks the layer as initialised.
  g_write_fp_array = std::make_unique<std::vector<qvfile*>>();
  PL_ASSERT(g_write_fp_array!=NULL);
  g_write_fp_array->reserve(8);
  g_vfs_mount_array = std::make_unique<std::vector<const qvfile_drv*>>();
  PL_ASSERT(g_vfs_mount_array!=NULL);
  const qvfile_drv* local = &g_qvfile_drv[QVFILE_DRV_LOCAL];
  qv_stdin = make_stream(local, reinterpret_cast<uintptr_t>(os_file_std(0)), QVFILE_F_NO_WRITE, 0);
  qv_stdout = make_stream(local, reinterpret_cast<uintptr_t>(os_file_std(1)), QVFILE_F_NO_READ, 0);
  qv_stderr = make_stream(local, reinterpret_cast<uintptr_t>(os_file_std(2)), QVFILE_F_NO_READ, 0);
  return 0;
}

void qvfile_exit() {
  if (!g_write_fp_array) return;
  qvflush(nullptr);
  // The list holds copies of the pointers, so qvclose may clear the globals during the loop. The
  // registry is released afterwards because qvclose still removes streams from it.
  for (qvfile* f : {qv_stdin, qv_stdout, qv_stderr}) {
    if (f != nullptr) qvclose(f);
  }
  g_write_fp_array.reset();
  g_vfs_mount_array.reset();
}

// Initialises on first use when the start-up call has not been made, and logs a warning.
int qvfile_check_api() {
  if (!g_write_fp_array) {
    LOG2(LOG2_WARN, "pal", "pl_init must call..");
    qvfile_init();
  }
  return 0;
}

qvfile* qvopen(const char* path, const char* mode, int share) {
  qvfile_check_api();
  PL_CHK_ASSERT(path && mode, nullptr);
  uint32_t oflags = 0;
  uint32_t sflags = 0;
  if (!mode_and_share(mode, share, &oflags, &sflags)) return nullptr;
  const std::optional<std::string> file = qvfile_url_path(path);
  if (!file) return nullptr;
  // A digit followed by a colon, as in "3:name", addresses a mounted volume and is refused here,
  // before the local driver is tried.
  if (std::isdigit(static_cast<unsigned char>((*file)[0])) && file->size() > 1 && (*file)[1] == ':') {
    LOG2(LOG2_ERR, "pal", "vol_idx=%d > max_vol_count=%d", (*file)[0] - '0',
         static_cast<int>(g_vfs_mount_array->size()));
    return nullptr;
  }
  const qvfile_drv* drv = &g_qvfile_drv[QVFILE_DRV_LOCAL];
  const uintptr_t h = drv->open(drv->user, file->c_str(), oflags);
  if (h == 0) return nullptr;
  qvfile* f = make_stream(drv, h, sflags, 1);
  if (g_crypt.open != nullptr) {
    const std::string alg = qvfile_url_query(path, "alg");
    const std::string key = qvfile_url_query(path, "key");
    // Only a nonempty "key" in the path's query turns the transform on; otherwise the stream stays
    // plain.
    if (!key.empty()) {
      f->crypt = g_crypt.open(alg.c_str(), key.c_str());
      if (f->crypt == 0) {
        // The stream already owns the driver handle, so closing it releases both.
        qvclose(f);
        return nullptr;
      }
    }
  }
  // Comes after the key is set, because the first three bytes must pass through the transform
  // before they are compared with the mark.
  skip_bom(f);
  return f;
}

// Reads the text through the memory driver with the same mode rules as a file opened with "r",
// including the skipped byte-order mark.
qvfile* qvopen_str(const char* text) {
  qvfile_check_api();
  uint32_t oflags = 0;
  uint32_t sflags = 0;
  if (!mode_and_share("r", 32, &oflags, &sflags)) return nullptr;
  const qvfile_drv* drv = &g_qvfile_drv[QVFILE_DRV_MEMORY];
  const uintptr_t h = drv->open(drv->user, text, oflags);
  if (h == 0) return nullptr;
  qvfile* f = make_stream(drv, h, sflags, 1);
  skip_bom(f);
  return f;
}

int qvclose(qvfile* f) {
  int rc = 0;
  {
    // The inner scope releases the lock before the record is deleted, since destroying a locked
    // mutex is undefined. The stream is freed even when flushing or closing fails.
    QVLOCK(f);
    // Written bytes are handed over also for the standard streams, whose
    // handles stay open.
    if (flush_locked(f) != 0) rc = -1;
    if (f->owns_handle == 1 && f->driver->close != nullptr && f->driver->close(f->handle) != 0) rc = -1;
    if (f->crypt != 0) g_crypt.close(f->crypt);
    f->magic = 0;
  }
  registry_remove(f);
  // Keeps a global standard-stream pointer from dangling after its stream is closed.
  for (qvfile** std_ref : {&qv_stdin, &qv_stdout, &qv_stderr}) {
    if (*std_ref == f) *std_ref = nullptr;
  }
  delete f;
  return rc;
}

size_t qvread(void* buf, size_t size, size_t count, qvfile* f) {
  QVLOCK(f);
  if (size == 0 || count == 0) return 0;
  const size_t total = size * count;
  auto* dst = static_cast<uint8_t*>(buf);
  // Only whole items are counted, although the bytes of a partial last item have been consumed.
  if (f->flags & QVFILE_F_BINARY) return read_locked(f, dst, total) / size;
  size_t kept = 0;
  while (kept < total) {
    const int c = getc_locked(f);
    if (c < 0) break;
    // Text mode drops each carriage return and reads on to fill the request: "a\r\nb" arrives as
    // the three bytes "a\nb".
    if (c != '\r') dst[kept++] = static_cast<uint8_t>(c);
  }
  return kept / size;
}

size_t qvwrite(const void* buf, size_t size, size_t count, qvfile* f) {
  QVLOCK(f);
  if (size == 0 || count == 0) return 0;
  return write_locked(f, static_cast<const uint8_t*>(buf), size * count) / size;
}

char* qvgets(char* buf, int size, qvfile* f) {
  QVLOCK(f);
  if (size <= 0) return nullptr;
  if (size == 1) {
    buf[0] = '\0';
    return buf;
  }
  // Remembered so that an error from an earlier call does not make this one fail.
  const bool had_error = (f->flags & QVFILE_F_ERROR) != 0;
  const size_t max = static_cast<size_t>(size) - 1;
  size_t len = 0;
  bool line_end = false;
  if (f->use == buf_use::writing) flush_written(f);
  while (len < max && !line_end) {
    // Copies straight from the buffer up to a newline or the size limit. When the buffer is empty,
    // getc_locked below refills it and supplies one byte.
    const size_t avail = std::min(unread(f), max - len);
    if (avail != 0) {
      const uint8_t* start = f->buffer.get() + f->read_pos;
      size_t take = avail;
      if (const void* nl = std::memchr(start, '\n', avail)) {
        take = static_cast<size_t>(static_cast<const uint8_t*>(nl) - start) + 1;
        line_end = true;
      }
      std::memcpy(buf + len, start, take);
      f->read_pos += take;
      len += take;
      continue;
    }
    const int c = getc_locked(f);
    if (c < 0) break;
    if (c == '\r' && !(f->flags & QVFILE_F_BINARY)) continue;
    buf[len++] = static_cast<char>(c);
    line_end = c == '\n';
  }
  // Null means that nothing was read or that an error arose during this call, even if some bytes
  // had arrived.
  if ((!had_error && (f->flags & QVFILE_F_ERROR)) || len == 0) return nullptr;
  buf[len] = '\0';
  // The buffer copy above keeps carriage returns, so the line ending is fixed here: "ab\r\n"
  // becomes "ab\n". This applies to binary streams too.
  if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
    buf[len - 2] = '\n';
    buf[len - 1] = '\0';
  } else if (buf[len - 1] == '\r') {
    buf[len - 1] = '\0';
  }
  return buf;
}

int qvseek(qvfile* f, int64_t off, int whence) {
  QVLOCK(f);
  return seek_locked(f, off, whence);
}

int64_t qvtell(qvfile* f) {
  QVLOCK(f);
  if (f->driver->seek == nullptr) return -1;
  const size_t written = pending(f);
  // Pending appended bytes will land at the end of the file, so the count starts there.
  const int whence = (f->flags & QVFILE_F_APPEND) && written != 0 ? 2 : 1;
  const int64_t pos = f->driver->seek(f->handle, 0, whence);
  if (pos < 0) return pos;
  // With the driver at 262144 and 262044 bytes unread the answer is 100; with the driver at 100
  // and 20 bytes pending it is 120.
  return pos - static_cast<int64_t>(unread(f)) + static_cast<int64_t>(written);
}

int qvflush(qvfile* f) {
  if (f == nullptr) {
    if (g_write_fp_array) {
      // Each stream is locked in its own nested call. Their results are not collected, so flushing
      // all gives 0.
      for (qvfile* s : *g_write_fp_array) qvflush(s);
    }
    return 0;
  }
  QVLOCK(f);
  return flush_locked(f);
}

int qveof(qvfile* f) {
  QVLOCK(f);
  // Set by a read that met the end, not by merely standing there.
  return (f->flags & QVFILE_F_EOF) ? 1 : 0;
}

int qverror(qvfile* f) {
  QVLOCK(f);
  return (f->flags & QVFILE_F_ERROR) ? 1 : 0;
}

int qvfileno(qvfile* f) {
  QVLOCK(f);
  if (f->driver != &g_qvfile_drv[QVFILE_DRV_LOCAL] || f->handle == 0) return 0;
  // The local driver's handle is the descriptor plus 1. Streams of other drivers give 0 above.
  return static_cast<int>(os_file_handle(reinterpret_cast<os_file*>(f->handle))) - 1;
}

int qvfile_set_crypt_func(qvfile_crypt_open_fn _o, qvfile_crypt_close_fn _c, qvfile_crypt_transform_fn _d) {
  PL_ASSERT(_o!=NULL);
  PL_ASSERT(_c!=NULL);
  PL_ASSERT(_d!=NULL);
  // Streams keep only their provider handle and call whatever is installed here, so replace the
  // functions only while no stream holds a handle from the old ones.
  g_crypt = crypt_hook{_o, _c, _d};
  return 0;
}

int qvfile_set_key(qvfile* f, const char* alg, const char* key) {
  QVLOCK(f);
  if (g_crypt.open == nullptr) return -1;
  // The new key is opened before the old one is closed, so a failure leaves the stream as it was.
  // Bytes already read ahead keep the old transform, while pending writes get the new one when
  // they are handed over.
  const uintptr_t h = g_crypt.open(alg != nullptr ? alg : "", key != nullptr ? key : "");
  if (h == 0) return -1;
  if (f->crypt != 0) g_crypt.close(f->crypt);
  f->crypt = h;
  return 0;
}
