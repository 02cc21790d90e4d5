// The batch commands (see mfile_cmds.h).
#include "librdir/mfile_cmds.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/err/verr.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/entry.h"
#include "libpal/os/listdir.h"
#include "libpal/os/path.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/vfile/os_file.h"
#include "librdir/mfile_fmt.h"
#include "librdir/mfile_path.h"

namespace {

constexpr const char* kTag = "rdir";
constexpr int64_t kPutWaitMs = 500;
// Open flags of a batch read (read-only, multi-part name, engine read bits)
// and of a batch write (write-only, create, truncate, multi-part name).
constexpr uint32_t kReadFlags = 0x81081;
constexpr uint32_t kWriteFlags = 0xc002a;

// Calls `fn(line)` for every non-empty line of `list` (the "\n" replaced by
// a NUL) until it returns false. False when a line stopped the list.
template <class F>
bool for_each_line(std::string& list, F fn) {
  char* p = list.data();
  char* end = p + list.size();
  while (p < end) {
    char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    *nl = '\0';
    if (nl != p && !fn(p)) return false;
    p = nl + 1;
  }
  return true;
}

void put_ret(mfile_batch& b, int ret) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d\t", ret);
  libmfile_put(b, text, static_cast<size_t>(n));
}

int32_t last_verr() { return os_verr_get(errno); }

// Whether the multi-part path `zz` has a type part (names a stream).
bool has_stream_part(const std::string& zz) { return strlen(zz.c_str()) + 2 < zz.size(); }

void put_data_err(mfile_batch& b, int kind, int32_t err) {
  std::string rec;
  libmfile_read_append_err(&rec, kind, err);
  libmfile_put(b, rec.data(), rec.size());
}

// Reads up to `len` bytes of `path` into the batch buffer after its header
// and queues the record for it.
void read_one(mfile_batch& b, const std::string& path, uint64_t len) {
  os_file* f = os_file_open(path.c_str(), kReadFlags);
  if (f == nullptr) {
    put_data_err(b, MFILE_DATA_OPEN_ERR, last_verr());
    return;
  }
  char* data = b.buf.data() + MFILE_DATA_HDR_LEN;
  int64_t got = 0;
  int32_t err = 0;
  while (static_cast<uint64_t>(got) < len) {
    int64_t n = os_file_pread(f, data + got, static_cast<int64_t>(len) - got, got);
    if (n < 0) {
      err = last_verr();
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_read [%s] eno=%d error: ", path.c_str(), err);
      break;
    }
    if (n == 0) break;
    got += n;
  }
  os_file_close(f);
  if (err != 0) {
    put_data_err(b, MFILE_DATA_READ_ERR, err);
    return;
  }
  if (libmfile_read_set_data_len_err(reinterpret_cast<uint8_t*>(b.buf.data()), static_cast<uint32_t>(got),
                                     MFILE_DATA_OK) != 0)
    return;
  libmfile_put(b, b.buf.data(), MFILE_DATA_HDR_LEN + static_cast<size_t>(got));
}

// Writes `len` bytes of the batch buffer to `path` and applies `attr`.
// Returns (stage, value) of the write result.
std::pair<int, int> write_one(mfile_batch& b, const std::string& path, size_t len, const os_stat_attr& attr) {
  os_file* f = os_file_open(path.c_str(), kWriteFlags);
  if (f == nullptr) {
    int32_t err = last_verr();
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_open [%s] eno=%d error: ", path.c_str(), err);
    return {MFILE_WRITE_OPEN_FAIL, err};
  }
  int64_t n = os_file_write(f, b.buf.data(), static_cast<int64_t>(len));
  bool write_ok = n == static_cast<int64_t>(len);
  int32_t err = write_ok ? 0 : (n < 0 ? last_verr() : VERR_WRITE_ERROR);
  // The data reaches the file only if the close succeeds as well.
  if (!os_file_close(f) && write_ok) {
    write_ok = false;
    err = last_verr();
  }
  if (!write_ok) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "o_write [%s] eno=%d error: ", path.c_str(), err);
    return {MFILE_WRITE_IO_FAIL, err};
  }
  if (os_set_file_lstat(path.c_str(), attr) != 0)
    LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "[%s] set_stat err: ", path.c_str());
  return {MFILE_WRITE_DONE, static_cast<int>(len)};
}

void put_write_ret(mfile_batch& b, int stage, int value) {
  std::string out;
  libmfile_write_info_sprintf(&out, stage, value);
  libmfile_put(b, out.data(), out.size());
}

}  // namespace

void libmfile_put(mfile_batch& b, const void* data, size_t len) {
  if (qbuf_write_timeout(b.q, data, static_cast<uint32_t>(len), kPutWaitMs) != 0)
    LOG2(LOG2_ERR, kTag, "qbuf_write_timeout failed\n");
}

int libmfile_read_list(mfile_batch& b, const std::string& dir, std::string& list) {
  const uint64_t mlen = b.max_mfile_size - MFILE_DATA_HDR_LEN;
  int ret = 0;
  for_each_line(list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG2(LOG2_ERR, kTag, "invalid name_list\n");
      ret = -1;
      return false;
    }
    *tab = '\0';
    uint64_t len = strtoull(tab + 1, nullptr, 10);
    auto check = [&]() -> int {
      PL_CHK_ASSERT(len <= mlen, -1);
      return 0;
    };
    if (check() != 0) {
      ret = -1;
      return false;
    }
    std::string path;
    int rc = path_build_unescape_name(&path, dir, line);
    if (rc != 0) {
      put_data_err(b, MFILE_DATA_OPEN_ERR, rc);
      return true;
    }
    read_one(b, path, len);
    return true;
  });
  return ret;
}

int libmfile_create_dir(mfile_batch& b, const std::string& dir, std::string& list) {
  if (os_mkdir_p(dir.c_str()) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s error: ", dir.c_str());
  bool whole = for_each_line(list, [&](char* line) {
    std::string name;
    os_stat_attr attr;
    if (libmfile_dir_scanf(line, &name, &attr) != 0) return false;
    std::string path;
    int rc = path_build_name(&path, dir, name);
    if (rc == 0 && os_create_entry(path.c_str(), attr) != 0) {
      rc = last_verr();
      LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s eno=%d error: ", path.c_str(), rc);
    }
    put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}

int libmfile_write_list(mfile_batch& b, const std::string& dir, std::string& list) {
  if (os_mkdir_p(dir.c_str()) != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "mkdirs %s error: ", dir.c_str());
  bool whole = for_each_line(list, [&](char* line) {
    std::string name;
    std::string data;
    os_stat_attr attr;
    if (libmfile_write_scanf(line, &name, &data, &attr) != 0) return false;
    std::string path;
    int rc = path_build_name(&path, dir, name);
    if (rc != 0) {
      put_write_ret(b, MFILE_WRITE_OPEN_FAIL, rc);
      return true;
    }
    if (!data.empty()) {
      int n = str_base64_decode(data.c_str(), b.buf.data(), b.max_mfile_size);
      if (n < 1) {
        LOG2(LOG2_ERR, kTag, "file_data base64 decode error");
        return false;
      }
      auto [stage, value] = write_one(b, path, static_cast<size_t>(n), attr);
      put_write_ret(b, stage, value);
      return true;
    }
    // No content: an empty file, a directory or a link, by type.
    if (os_create_entry(path.c_str(), attr) != 0) {
      put_write_ret(b, MFILE_WRITE_OPEN_FAIL, last_verr());
    } else {
      put_write_ret(b, MFILE_WRITE_DONE, 0);
    }
    return true;
  });
  return whole ? 0 : -1;
}

int libmfile_del_list(mfile_batch& b, const std::string& dir, std::string& list, int dirs) {
  for_each_line(list, [&](char* line) {
    std::string path;
    int rc = path_build_unescape_name(&path, dir, line);
    if (rc == 0) {
      int r = (dirs && !has_stream_part(path)) ? os_remove_tree(path.c_str(), b.del_flag)
                                               : os_remove_entry(path.c_str(), b.del_flag);
      if (r != 0) rc = last_verr();
    }
    put_ret(b, rc);
    return true;
  });
  return 0;
}

int libmfile_del_dir_entries(mfile_batch& b, const std::string& dir, int dirs) {
  os_dir_ptr d = os_opendir(dir.c_str(), nullptr, 0);
  if (!d) {
    char text[32];
    int n = snprintf(text, sizeof text, "D\t%d\t$", last_verr());
    libmfile_put(b, text, static_cast<size_t>(n));
    return 0;
  }
  // Names first, removals after: the directory is not changed while it is
  // being read.
  std::vector<std::pair<std::string, bool>> entries;
  while (os_dirent* e = os_readdir(d.get())) {
    if (e->name == "." || e->name == "..") continue;
    // A symbolic link is removed as a link, never as the directory it
    // points to.
    bool is_dir = (e->type & OS_TYPE_MASK) == OS_TYPE_DIR && !(e->type & OS_TYPE_F_LINK);
    entries.emplace_back(e->name, is_dir);
  }
  d.reset();
  libmfile_put(b, "F\t", 2);
  for (const auto& [name, is_dir] : entries) {
    std::string path = os_path_join(dir, name);
    int rc = 0;
    if (path.size() + 2 > MFILE_PATH_MAX) {
      rc = VERR_FILENAME_TOO_LONG;
    } else {
      if (is_dir != (dirs != 0)) continue;
      int r = dirs ? os_remove_tree(path.c_str(), b.del_flag)
                   : os_remove_entry(os_pathzz_make(path).c_str(), b.del_flag);
      if (r != 0) rc = last_verr();
    }
    put_ret(b, rc);
  }
  libmfile_put(b, "$", 1);
  return 0;
}

int libmfile_sync_init_list(mfile_batch& b, const std::string& dir, std::string& list) {
  bool whole = for_each_line(list, [&](char* line) {
    char cmd = line[0];
    if (cmd != 'C' && cmd != 'F' && cmd != 'D') {
      LOG2(LOG2_ERR, kTag, "cmd=%c invalid\n", cmd);
      return false;
    }
    const char* name = line[1] != '\0' ? line + 2 : line + 1;
    std::string path;
    int rc = path_build_unescape_name(&path, dir, name);
    if (rc == 0) {
      int r = 0;
      if (cmd == 'C') {
        r = os_mkdir(path.c_str(), b.dir_mode, b.uid, b.gid);
      } else if (cmd == 'F') {
        r = os_remove_entry(path.c_str(), b.del_flag);
      } else {
        r = os_remove_tree(path.c_str(), b.del_flag);
      }
      if (r != 0) rc = last_verr();
    }
    LOG2(LOG2_DBG, kTag, "cmd=%c path=[%s] ret=%d", cmd, path.c_str(), rc);
    put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}

int libmfile_create_hardlink_list(mfile_batch& b, const std::string& base, const std::string& sub,
                                  std::string& list) {
  bool whole = for_each_line(list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG2(LOG2_ERR, kTag, "invalid name_list\n");
      return false;
    }
    *tab = '\0';
    std::string target;
    std::string link;
    int rc = path_build_unescape_name(&target, base, tab + 1);
    if (rc == 0) rc = path_build_unescape_name(&link, base, line, sub);
    if (rc == 0) {
      LOG2(LOG2_DBG, kTag, "link [%s] <- [%s]", target.c_str(), link.c_str());
      struct stat st;
      if (lstat(link.c_str(), &st) == 0 && os_remove_entry(link.c_str(), b.del_flag) != 0)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "remove [%s] error: ", link.c_str());
      if (os_link(target.c_str(), link.c_str()) != 0) {
        rc = last_verr();
        LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "link [%s] <- [%s] eno=%d error: ", target.c_str(), link.c_str(), rc);
      }
    }
    put_ret(b, rc);
    return true;
  });
  return whole ? 0 : -1;
}
