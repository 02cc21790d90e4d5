// Opening and closing remote files: the three open commands (10, 25, 24)
// with their version gates and the composite-path escaping, close (11) or
// close with metadata (10043), the metadata of an open file (10039), and
// the handle list of the client context.
#include "libqvsd/vozo_cli_file.h"

#include <algorithm>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_cli_file_util.h"

namespace {

constexpr const char* kTag = "sdcli";

const blobmsg_policy kOpenAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"fd", BLOB_ATTR_INT64}};

// Sends the open request built in c->req and makes the handle. Null with
// the status stored on failure.
vozo_file* open_call(vozo_cli* c, int cmd, const std::string& path, uint64_t mode) {
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, cmd, kOpenAnswer, 3, tb);
  // Set on success as well, which clears the error of an earlier call.
  vozo_cli_set_last_error(c, st);
  if (st != VOZO_OK) return nullptr;
  auto f = std::make_unique<vozo_file>();
  f->cli = c;
  f->path = path;
  f->mode = mode;
  f->fd = blobmsg_get_i64(tb[2]);
  f->read_timeout_pending = c->srv_windows;
  f->write_timeout_pending = c->srv_windows;
  c->files.push_back(std::move(f));
  // The context keeps ownership; the caller's pointer is good until vozo_cli_close or the end of
  // the context.
  return c->files.back().get();
}

// The escaped text form of a composite path; false when nothing but the
// two terminating separators remains.
bool escape_composite(const std::string& path, std::string* out) {
  // The room is four bytes for each path byte plus 8, so a path of 10 bytes gets 48.
  std::vector<char> buf(path.size() * 4 + 8);
  int n = str_escape_tab_zz_buf(path.data(), path.size(), buf.data(), buf.size());
  out->assign(buf.data(), n < 0 ? 0 : static_cast<size_t>(n));
  // The comparison is with four visible characters, a backslash and a zero twice, since the
  // separators are already escaped here. A failed escape gives an empty text and false.
  return n > 0 && *out != "\\0\\0";
}

// Takes the handle out of its context's list and frees it.
void release(vozo_file* f) {
  auto& v = f->cli->files;
  // The search is by address, and erasing the entry destroys the handle. Callers must fetch f->cli
  // beforehand if they need it later.
  auto it = std::find_if(v.begin(), v.end(), [f](const std::unique_ptr<vozo_file>& p) { return p.get() == f; });
  if (it != v.end()) v.erase(it);
}

}  // namespace

std::string vozo_meta_text(const vozo_meta& m) {
  // The longest text fits: 11 characters for type, 8 each for mode and attrib, 16 for each of
  // three times, 10 for each id, 7 tabs and the NUL make 103.
  char buf[160];
  // Mode, attributes and times are hexadecimal, type and ids decimal: a mode of 420 is sent as
  // 1a4.
  snprintf(buf, sizeof buf, "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", m.type, m.mode, m.attrib,
           static_cast<unsigned long long>(m.ctime), static_cast<unsigned long long>(m.mtime),
           static_cast<unsigned long long>(m.atime), m.uid, m.gid);
  return buf;
}

int vozo_file_status(vozo_file* f, int st) {
  vozo_cli_set_last_error(f->cli, st);
  return st == VOZO_OK ? 0 : -1;
}

namespace {

// The open request, naming the partial temporary to use when `partial` is
// not empty.
vozo_file* open_request(vozo_cli* c, const std::string& path, uint64_t mode, const std::string& partial) {
  std::string sent = path;
  if ((mode & VOZO_OPEN_STREAM) && !escape_composite(path, &sent)) {
    vozo_cli_set_last_error(c, VOZO_PATH_ERR);
    return nullptr;
  }
  blob_buf& b = vozo_cli_req(c);
  b.add_string("path", sent);
  b.add_i64("mode", static_cast<int64_t>(mode));
  if (!partial.empty()) b.add_string("part", partial);
  return open_call(c, VOZO_CMD_OPEN, path, mode);
}

}  // namespace

vozo_file* vozo_cli_open(vozo_cli* c, const std::string& path, uint64_t mode) {
  PL_CHK_ASSERT(c != nullptr, nullptr);
  if ((mode & VOZO_OPEN_V167) && vozo_cli_need_ver(c, "1.6.7") != 0) return nullptr;
  if ((mode & VOZO_OPEN_V182) && vozo_cli_need_ver(c, "1.8.2") != 0) return nullptr;
  return open_request(c, path, mode, std::string());
}

vozo_file* vozo_cli_open_partial(vozo_cli* c, const std::string& path, uint64_t mode, const std::string& partial) {
  PL_CHK_ASSERT(c != nullptr, nullptr);
  return open_request(c, path, mode, partial);
}

vozo_file* vozo_cli_open2(vozo_cli* c, const std::string& path, int32_t flag, int32_t mode) {
  PL_CHK_ASSERT(c != nullptr, nullptr);
  blob_buf& b = vozo_cli_req(c);
  b.add_string("path", path);
  b.add_i32("flag", flag);
  b.add_i32("mode", mode);
  // The handle's mode is the flag here, while `mode` goes to the server only. The cast through 32
  // bits stops sign extension: a flag of -1 is kept as 0xffffffff.
  return open_call(c, VOZO_CMD_OPEN2, path, static_cast<uint32_t>(flag));
}

vozo_file* vozo_cli_wopen(vozo_cli* c, const std::string& path, int32_t desire_access, int32_t share_mode,
                          int32_t creat_disp, int32_t flag_attrib, int64_t temp_handle) {
  PL_CHK_ASSERT(c != nullptr, nullptr);
  blob_buf& b = vozo_cli_req(c);
  b.add_string("path", path);
  b.add_i32("desire_access", desire_access);
  b.add_i32("share_mode", share_mode);
  b.add_string("sec_attrib", "");
  b.add_i32("creat_disp", creat_disp);
  b.add_i32("flag_attrib", flag_attrib);
  b.add_i64("temp_handle", temp_handle);
  // This variant has no file-layer open flags, so the handle records 0.
  return open_call(c, VOZO_CMD_WOPEN, path, 0);
}

int vozo_cli_close(vozo_file* f, const vozo_meta* meta) {
  PL_CHK_ASSERT(f != nullptr, -1);
  vozo_cli* c = f->cli;
  // A block that failed after its write call returned fails the file: its
  // new content is dropped (a close without metadata), never put in place.
  if (vozo_cli_file_flush(f) != 0) {
    errp failed;
    errp_assign(&failed, &c->err);
    vozo_cli_req(c).add_i64("fd", f->fd);
    const blob_attr* tb[2];
    vozo_cli_call(c, VOZO_CMD_CLOSE, kOpenAnswer, 2, tb);
    release(f);
    errp_assign(&c->err, &failed);
    return -1;
  }
  int st;
  if (meta != nullptr) {
    st = cli_file_ioctl(c, f->fd, VOZO_CODE_CLOSE_META, vozo_meta_text(*meta));
  } else {
    vozo_cli_req(c).add_i64("fd", f->fd);
    const blob_attr* tb[2];
    st = vozo_cli_call(c, VOZO_CMD_CLOSE, kOpenAnswer, 2, tb);
  }
  if (st != VOZO_OK) LOG2(LOG2_DBG, kTag, "close [%s] ret=%d\n", f->path.c_str(), st);
  release(f);
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

int vozo_cli_set_fmeta(vozo_file* f, const vozo_meta& meta) {
  PL_CHK_ASSERT(f != nullptr, -1);
  // Sends the same text as a close with metadata, but under a code that leaves the handle in the
  // list and usable.
  return vozo_file_status(f, cli_file_ioctl(f->cli, f->fd, VOZO_CODE_SET_FMETA, vozo_meta_text(meta)));
}
