// The classic directory handle: open (41, 45), read blocks of packed entry
// lines (42 short form, 44 long form), close (43). A block holds whole
// lines; an empty line ends the directory. Directories are opened beneath
// the served root and links are listed as links, never followed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/tframe/sep_val.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_dirs.h"

namespace {

// Each session keeps its open directories in a table under a number counted up per open; open adds
// an entry, reads look it up and close erases it. Reads of one handle continue a single os_readdir
// stream, so the handle carries state between them: the line that did not fit the last block, and
// whether the stream has ended. fill_block builds the plain block from this state, and readdir_imp
// sends it as it is or packed, depending on the session's codec.
constexpr const char* kTag = "vozo";
// Largest block a client may ask for.
constexpr int32_t kBlockMax = 2 << 20;

// The entry line of `e` ("\n"-terminated), or false when the name or the
// link cannot travel in a line (a tab or a line break in it).
bool entry_line(const os_dirent& e, bool ns, std::string* out) {
  auto plain = [](const std::string& t) { return t.find_first_of("\t\n") == std::string::npos; };
  if (!plain(e.name) || !plain(e.link)) return false;
  out->clear();
  // The casts to unsigned let a negative second count wrap: -1 becomes 2^64 - 1.
  const auto at = static_cast<uint64_t>(e.atime.sec), mt = static_cast<uint64_t>(e.mtime.sec),
             ct = static_cast<uint64_t>(e.ctime.sec), size = static_cast<uint64_t>(e.size);
  const auto type = static_cast<uint32_t>(e.type);
  // The type list and the arguments must stay in step. Both forms begin with the same 8 numbers
  // and end with name and link; the long form puts 9 more numbers between them, 19 fields against
  // 10.
  if (ns) {
    str_printf_sep_val(out, "\t", "u32|u32|u32|u32|u64|u64|u64|u64|u32|u32|u32|u64|u64|u64|u64|u64|u64|str|str",
                       type, e.mode, e.uid, e.gid, at, mt, ct, size, static_cast<uint32_t>(e.atime.nsec),
                       static_cast<uint32_t>(e.mtime.nsec), static_cast<uint32_t>(e.ctime.nsec),
                       static_cast<uint64_t>(e.nlink), static_cast<uint64_t>(e.dev), static_cast<uint64_t>(e.rdev),
                       static_cast<uint64_t>(e.ino), static_cast<uint64_t>(e.blksize),
                       static_cast<uint64_t>(e.blocks), e.name, e.link);
  } else {
    str_printf_sep_val(out, "\t", "u32|u32|u32|u32|u64|u64|u64|u64|str|str", type, e.mode, e.uid, e.gid, at, mt, ct,
                       size, e.name, e.link);
  }
  *out += '\n';
  return true;
}

// Fills one block of at most `len` bytes with the next entry lines of `d`.
// False when an entry line alone does not fit.
bool fill_block(srv_dir* d, bool ns, size_t len, std::string* out) {
  out->clear();
  if (!d->pending.empty()) {
    // The line stays in pending on this refusal, so a later read with a larger length still gets
    // it.
    if (d->pending.size() > len) return false;
    // out is empty here, so the swap also empties pending, without which the loop below would not
    // run.
    out->swap(d->pending);
  }
  std::string line;
  while (!d->at_end && d->pending.empty()) {
    // os_readdir gives null both at the end and on an error; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    os_dirent* e = os_readdir(d->dir.get());
    if (e == nullptr) {
      if (errno != 0) LOG2(LOG2_ERR | LOG2_F_ERRNO, kTag, "os_readdir [%s] error: ", d->dir->path.c_str());
      // An error ends the directory too: the lines gathered so far are still sent, and later reads
      // do not call os_readdir again.
      d->at_end = true;
      break;
    }
    if (e->name == "." || e->name == ".." || e->type == 0) continue;
    if (!entry_line(*e, ns, &line)) {
      LOG2(LOG2_WARN, kTag, "dir [%s]: an entry whose name holds a tab or a line break is left out\n",
           d->dir->path.c_str());
      continue;
    }
    // With len 100, 80 bytes gathered and a line of 30, the line would make 110, so it waits in
    // pending, the block goes out with 80 bytes and the next one starts with that line.
    if (out->size() + line.size() > len) {
      if (out->empty()) return false;
      d->pending.swap(line);
      break;
    }
    *out += line;
  }
  // The end mark needs a byte of its own. If the last lines fill the block exactly, it is left out
  // here and the next read, finding at_end set, returns a block of just the mark.
  if (d->at_end && d->pending.empty() && out->size() < len) *out += '\n';
  return true;
}

void opendir_imp(srv_session* s, const void* body, int len, bool with_flag) {
  static const blobmsg_policy kPolicy[] = {{"path", BLOB_ATTR_STRING}, {"pattern", BLOB_ATTR_STRING}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  (void)with_flag;  // the flag asks for nothing this server does differently
  // Checked before the open, so a refused request takes no descriptor.
  if (s->dirs.open.size() >= SRV_DIRS_MAX) {
    return srv_reply_err(s, os_verr_get(EMFILE), "too many open directories");
  }
  const char* path = blobmsg_get_string(tb[0]);
  auto d = std::make_unique<srv_dir>();
  d->dir = os_opendir_beneath(s->srv.root.fd(), path, 0);
  if (!d->dir) {
    // errno is turned into a code before logging, which could change it.
    int32_t code = os_verr_get(errno);
    LOG2(LOG2_DBG, kTag, "opendir [%s] from %s eno=%d\n", path, s->peer_addr.c_str(), code);
    return srv_reply_err(s, code, verr2str(code));
  }
  d->dir->pattern = blobmsg_get_string(tb[1]);
  const int64_t id = s->dirs.next++;
  s->dirs.open.emplace(id, std::move(d));
  srv_reply_ok(s);
  s->reply.add_i64("fd", id);
}

void readdir_imp(srv_session* s, const void* body, int len, bool ns) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}, {"len", BLOB_ATTR_INT32}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  auto it = s->dirs.open.find(blobmsg_get_i64(tb[0]));
  if (it == s->dirs.open.end()) return srv_reply_err(s, VERR_INVALID_HANDLE, verr2str(VERR_INVALID_HANDLE));
  const int32_t want = blobmsg_get_i32(tb[1]);
  // The range must hold before the cast below: a negative length would become a huge size_t.
  if (want < 1 || want > kBlockMax) return srv_reply_err(s, VERR_INVALID_PARAMETER, "bad block length");
  std::string block;
  if (!fill_block(it->second.get(), ns, static_cast<size_t>(want), &block)) {
    return srv_reply_err(s, VERR_BUFFER_OVERFLOW, "an entry does not fit in the block");
  }
  const int n = static_cast<int>(block.size());
  srv_reply_ok(s);
  // len is the plain size even when data is packed, so the two lengths can differ.
  s->reply.add_i32("len", n);
  if (s->codec.codec == nullptr) {
    s->reply.add_binary("data", block.data(), block.size());
    return;
  }
  std::vector<char> packed(zcomp_bound(block.size()));
  int m = zcomp_pack(&s->codec, block.data(), n, packed.data(), static_cast<int>(packed.size()));
  if (m <= 0 && n > 0) {
    // The success answer and len are already in the reply; they are dropped so that it holds just
    // the error.
    s->reply.reset();
    return srv_reply_err(s, VERR_GENERAL_FAILURE, "pack failed");
  }
  s->reply.add_binary("data", packed.data(), static_cast<size_t>(std::max(m, 0)));
}

}  // namespace

void srv_cmd_opendir(srv_session* s, const void* body, int len) { opendir_imp(s, body, len, false); }
void srv_cmd_opendir2(srv_session* s, const void* body, int len) { opendir_imp(s, body, len, true); }
void srv_cmd_readdir(srv_session* s, const void* body, int len) { readdir_imp(s, body, len, false); }
void srv_cmd_readdir_ns(srv_session* s, const void* body, int len) { readdir_imp(s, body, len, true); }

void srv_cmd_closedir(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"fd", BLOB_ATTR_INT64}};
  const blob_attr* tb[1];
  if (!srv_args(s, kPolicy, 1, tb, body, len)) return;
  // erase returns 0 for a number that is not open, such as one closed before; otherwise it
  // destroys the srv_dir together with any waiting line.
  if (s->dirs.open.erase(blobmsg_get_i64(tb[0])) == 0) {
    return srv_reply_err(s, VERR_INVALID_HANDLE, verr2str(VERR_INVALID_HANDLE));
  }
  srv_reply_ok(s);
}
