// Writes every regular file of a source directory into a destination
// directory through batch command 3 (write lines with Base64 content, in
// batches of at most BATCH bytes of text, one batch posted and its results
// collected before the next, as the copy engine does). The files are read
// into memory first; the timed part is line building plus the batches.
//
//   mfile_bench SRC DST [BATCH]
//
// Prints "files N", "bytes N" and "mfile_us N" on stdout; exits 1 when a
// file could not be written.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace {

struct SrcFile {
  std::string name;
  std::string data;
  os_stat_attr attr;
};

std::vector<SrcFile> load(const std::string& dir) {
  std::vector<SrcFile> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SrcFile f;
    f.name = e->d_name;
    std::ifstream in(path, std::ios::binary);
    f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    f.attr.type = OS_TYPE_FILE;
    f.attr.mode = st.st_mode;
    f.attr.attrib = 0x80;
    f.attr.uid = st.st_uid;
    f.attr.gid = st.st_gid;
    f.attr.atime = st.st_atime;
    f.attr.mtime = st.st_mtime;
    f.attr.ctime = st.st_ctime;
    files.push_back(std::move(f));
  }
  closedir(d);
  std::sort(files.begin(), files.end(), [](const SrcFile& a, const SrcFile& b) { return a.name < b.name; });
  return files;
}

// Posts one batch and collects its `lines` write results; false on a
// failed result or a time-out.
bool send_batch(libmfile* h, const std::string& dst, const std::string& piece, size_t lines, std::vector<char>& buf) {
  if (libmfile_call_cmd(h, MFILE_WRITE_FILE_LIST, dst.c_str(), piece.c_str()) != 0) return false;
  std::string results;
  size_t got = 0;
  while (got < lines) {
    int n = libmfile_get_list_ret(h, buf.data(), static_cast<uint32_t>(buf.size()), "mfile_bench");
    if (n <= 0) return false;
    results.append(buf.data(), static_cast<size_t>(n));
    size_t pos;
    while ((pos = results.find('\n')) != std::string::npos) {
      int stage = -1;
      int value = 0;
      size_t used = 0;
      if (libmfile_write_get_info(results.c_str(), &stage, &value, &used) != 0 || stage != MFILE_WRITE_DONE) {
        fprintf(stderr, "write result stage=%d value=%d\n", stage, value);
        return false;
      }
      results.erase(0, pos + 1);
      ++got;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SRC DST [BATCH]\n", argv[0]);
    return 2;
  }
  const std::string src = argv[1];
  const std::string dst = argv[2];
  const size_t batch = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1048576;
  std::vector<SrcFile> files = load(src);

  mfile_opt opt;
  opt.max_mfile_size = static_cast<uint32_t>(batch);
  opt.timeout = 30000;
  libmfile* h = libmfile_open(opt);
  if (h == nullptr) return 1;
  std::vector<char> buf(batch);

  const auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  uint64_t bytes = 0;
  std::string piece;
  std::string line;
  size_t lines = 0;
  for (const auto& f : files) {
    line.clear();
    libmfile_write_sprintf(&line, f.name, f.attr, f.data.data(), f.data.size());
    line.push_back('\n');
    if (!piece.empty() && piece.size() + line.size() > batch) {
      ok = ok && send_batch(h, dst, piece, lines, buf);
      piece.clear();
      lines = 0;
    }
    piece += line;
    ++lines;
    bytes += f.data.size();
  }
  if (!piece.empty()) ok = ok && send_batch(h, dst, piece, lines, buf);
  const auto t1 = std::chrono::steady_clock::now();
  libmfile_close(h);

  printf("files %zu\nbytes %llu\nmfile_us %lld\n", files.size(), static_cast<unsigned long long>(bytes),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
  return ok ? 0 : 1;
}
