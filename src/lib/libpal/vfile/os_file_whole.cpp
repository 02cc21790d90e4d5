// Whole-file helpers and the process's three standard-stream files.
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "libpal/vfile/os_file.h"

namespace {

// Loads whole files by appending blocks of this size to a string, and holds the three
// standard-stream files, which are opened once and then looked up by number. Both public readers
// share one loop and differ only in whether a short block ends it.
constexpr int64_t kBlock = 4096;

// Closes an os_file when the owning pointer goes away.
struct file_closer {
  void operator()(os_file* f) const { os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

// Reads blocks until a short block (`stop_at_short`) or the end of the file.
std::optional<std::string> read_blocks(const char* path, bool stop_at_short) {
  file_ptr f(os_file_open(path, OS_FILE_RDONLY));
  if (!f) return std::nullopt;
  std::string out;
  for (;;) {
    const size_t have = out.size();
    // The string grows first so that the driver reads straight into it, and is then cut to the
    // count received.
    out.resize(have + kBlock);
    const int64_t n = os_file_read(f.get(), out.data() + have, kBlock);
    // Content read so far is dropped; the owning pointer closes the file on this and every other
    // return.
    if (n < 0) return std::nullopt;
    out.resize(have + static_cast<size_t>(n));
    // A short block need not mean the end of the input, so the full read goes on until a read
    // gives 0.
    if (n == 0 || (stop_at_short && n < kBlock)) break;
  }
  return out;
}

std::once_flag g_std_once;
os_file* g_std_files[3] = {};

}  // namespace

std::optional<std::string> os_file_read_text(const char* path) { return read_blocks(path, true); }

std::optional<std::string> os_file_read_all(const char* path, int64_t* length_out) {
  std::optional<std::string> out = read_blocks(path, false);
  if (out && length_out != nullptr) *length_out = static_cast<int64_t>(out->size());
  return out;
}

int os_path_is_file(const char* path) {
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

void os_file_std_init() {
  // Concurrent callers wait until the first one has filled all three slots.
  std::call_once(g_std_once, [] {
    g_std_files[0] = os_file_open("/dev/stdin", OS_FILE_RDONLY);
    g_std_files[1] = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    g_std_files[2] = os_file_open("/dev/stderr", OS_FILE_WRONLY);
  });
}

os_file* os_file_std(int fd) { return fd >= 0 && fd < 3 ? g_std_files[fd] : nullptr; }
