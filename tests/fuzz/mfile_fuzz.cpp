// The batch lines and their executor on arbitrary input. The first byte
// picks the command, then come the batch directory, a NUL and the list.
// Every list line also goes through the line scanners (a scanned line
// written again scans the same), and the reply scanners read the raw
// bytes. The command runs in a small temporary root that holds a file, a
// directory and links leading out of it (relative and absolute) to a
// sentinel directory beside it, and a FIFO; after every input nothing
// beside the root may have changed. The root is emptied and set up again
// for each input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_util.h"
#include "libpal/memory/qbuf.h"
#include "librdir/mfile.h"
#include "librdir/mfile_cmds.h"
#include "librdir/mfile_fmt.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBufSize = 65536;

// Everything beside the root: path -> type, mode, size, time, target or
// content.
using snapshot = std::map<std::string, std::string>;

snapshot take_snapshot(const fs::path& top, const fs::path& skip) {
  snapshot s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (p == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    FUZZ_CHECK(lstat(p.c_str(), &st) == 0);
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_nlink) + " " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      v += " " + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    s[p.string()] = v;
  }
  return s;
}

struct fuzz_root {
  fs::path top;   // the temporary directory
  fs::path root;  // batch root: top/root
  fs::path sentinel;
  int root_fd = -1;
  snapshot before;

  fuzz_root() {
    char tmpl[] = "/tmp/zidi_fuzz_mfile_XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    top = tmpl;
    root = top / "root";
    sentinel = top / "sentinel";
    fs::create_directories(root);
    fs::create_directories(sentinel / "sub");
    std::ofstream(sentinel / "victim") << "keep me";
    std::ofstream(sentinel / "sub" / "deep") << "keep me too";
    root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(root_fd >= 0);
    before = take_snapshot(top, root);
  }
  ~fuzz_root() {
    close(root_fd);
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  // The root as each input finds it.
  void reset() {
    for (const auto& e : fs::directory_iterator(root)) {
      // Entries a batch made read-only must still go.
      std::error_code ec;
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
      fs::remove_all(e.path());
    }
    fs::create_directories(root / "d" / "e");
    std::ofstream(root / "f") << "data";
    std::ofstream(root / "d" / "g") << "more";
    fs::create_directory_symlink("../sentinel", root / "out");
    fs::create_directory_symlink(sentinel, root / "abs");
    fs::create_symlink("../../sentinel/victim", root / "d" / "up");
    FUZZ_CHECK(mkfifo((root / "p").c_str(), 0644) == 0);  // a read must not wait for a writer
  }
};

fuzz_root& the_root() {
  static fuzz_root* r = [] {
    static fuzz_root root;
    return &root;
  }();
  return *r;
}

// A scanned line written again scans the same.
void check_line_scanners(std::string_view line) {
  std::string buf(line);
  std::string name;
  os_stat_attr attr;
  if (libmfile_dir_scanf(buf.data(), &name, &attr) == 0) {
    std::string again;
    FUZZ_CHECK(libmfile_dir_sprintf(&again, name, attr) == 0);
    std::string name2;
    os_stat_attr attr2;
    FUZZ_CHECK(libmfile_dir_scanf(again.data(), &name2, &attr2) == 0);
    FUZZ_CHECK(name2 == name && attr2.type == attr.type && attr2.mode == attr.mode && attr2.attrib == attr.attrib);
    FUZZ_CHECK(attr2.ctime == attr.ctime && attr2.mtime == attr.mtime && attr2.atime == attr.atime);
    FUZZ_CHECK(attr2.uid == attr.uid && attr2.gid == attr.gid);
  }
  buf.assign(line);
  std::string_view b64;
  if (libmfile_write_scanf(buf.data(), &name, &b64, &attr) == 0) {
    std::string again;
    FUZZ_CHECK(libmfile_write_sprintf(&again, name, attr, nullptr, 0) == 0);
    std::string name2;
    std::string_view b64_2;
    os_stat_attr attr2;
    FUZZ_CHECK(libmfile_write_scanf(again.data(), &name2, &b64_2, &attr2) == 0);
    FUZZ_CHECK(name2 == name && attr2.link == attr.link && attr2.type == attr.type && attr2.mode == attr.mode);
    FUZZ_CHECK(attr2.mtime == attr.mtime && attr2.uid == attr.uid && b64_2.empty());
  }
  buf.assign(line);
  uint64_t len = 0;
  if (libmfile_read_scanf(buf.data(), &name, &len) == 0) {
    std::string again;
    libmfile_read_sprintf(&again, name, static_cast<uint32_t>(len));
    std::string name2;
    uint64_t len2 = 0;
    FUZZ_CHECK(libmfile_read_scanf(again.data(), &name2, &len2) == 0);
    FUZZ_CHECK(name2 == name && len2 == static_cast<uint32_t>(len));
  }
}

// The reply scanners on the raw bytes: what they consume lies within them.
void check_reply_scanners(std::string_view bytes) {
  const std::string text(bytes);
  int stage = 0, value = 0;
  size_t used = 0;
  if (libmfile_write_get_info(text.c_str(), &stage, &value, &used) == 0) FUZZ_CHECK(used <= text.size() + 1);
  std::vector<int> rets;
  if (libmfile_ret_list_scan(bytes, &rets, &used) == 0) FUZZ_CHECK(used <= bytes.size() && rets.size() <= used);
  int open_err = 0;
  if (libmfile_clear_scan(bytes, &open_err, &rets, &used) == 0) FUZZ_CHECK(used <= bytes.size());
  mfile_data_rec rec;
  const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t off = 0; off < bytes.size();) {
    if (libmfile_read_get_data_len_err(raw + off, bytes.size() - off, &used, &rec) != 0) break;
    FUZZ_CHECK(used >= MFILE_DATA_HDR_LEN && used <= bytes.size() - off);
    FUZZ_CHECK(rec.data.size() <= rec.len);
    off += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet_logs();
  if (size == 0) return 0;
  const int cmd = 1 + data[0] % 9;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  check_reply_scanners(rest);
  const std::string dir(fuzz_take(rest, '\0'));
  std::string list(fuzz_take(rest, '\0'));
  size_t lines = 0;
  for (std::string_view l = list; !l.empty();) {
    const std::string_view line = fuzz_take(l, '\n');
    if (!line.empty()) ++lines;
    check_line_scanners(line);
  }

  fuzz_root& r = the_root();
  r.reset();
  mfile_batch b;
  b.buf.resize(kBufSize);
  b.max_mfile_size = kBufSize;
  b.root_fd = r.root_fd;
  b.q = qbuf_init(0);
  FUZZ_CHECK(b.q != nullptr);
  libmfile_exec(b, cmd, dir, list);
  size_t results = 0;
  qbuf_read(b.q, nullptr, 0, QBUF_READ_EACH, 0, [&results](const char*, uint32_t) { return ++results, 0; });
  qbuf_exit(b.q);
  // One result per list line (the clearing commands: one per entry).
  if (cmd != MFILE_DEL_DIR_FILES && cmd != MFILE_DEL_DIR_DIRS) FUZZ_CHECK(results <= lines);

  FUZZ_CHECK(take_snapshot(r.top, r.root) == r.before);
  return 0;
}
