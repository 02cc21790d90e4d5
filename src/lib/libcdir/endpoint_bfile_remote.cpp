// The file-data handle of a remote side: files on the daemon through the
// handle's client context. The daemon builds new content in a temporary
// beside the file unless the open asks for VOZO_OPEN_INPLACE, and puts it
// in place at the close with metadata (10043); a plain close drops it. It
// also computes the block digests of its files, in the local hasher's text
// forms, so the block repair compares both sides' lists directly.
#include "libcdir/endpoint_bfile_remote.h"

#include <algorithm>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/endpoint_remote.h"
#include "liblog/log2.h"
#include "libpal/err/check.h"
#include "libpal/hash/file_hash.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_hash.h"
#include "libqvsd/vozo_cli_path.h"
#include "libqvsd/vozo_cli_stat.h"
#include "libqvsd/vozo_cmd.h"

namespace {

// The longest digest list a range's answer may carry.
constexpr int kHashListMax = 4 << 20;

vozo_meta to_meta(const os_stat_attr& a) {
  vozo_meta m;
  m.type = static_cast<int32_t>(a.type);
  m.mode = a.mode;
  m.attrib = a.attrib;
  m.ctime = static_cast<uint64_t>(a.ctime);
  m.mtime = static_cast<uint64_t>(a.mtime);
  m.atime = static_cast<uint64_t>(a.atime);
  m.uid = a.uid;
  m.gid = a.gid;
  return m;
}

bool is_composite(const std::string& zz) {
  const size_t end = zz.find('\0');
  return end != std::string::npos && end + 1 < zz.size() && zz[end + 1] != '\0';
}

// A failed call on the open file. A broken connection is made anew under
// the reconnect rule: the file went with the old one, the handle is marked
// lost and nothing is recorded, as its transfer starts again. Any other
// failure (or a reconnect that failed) is recorded. -1.
int fail(vbfile* h) {
  if (vozo_check_set_error(h->remote.get(), nullptr) == 0 && !h->remote.interrupted()) {
    LOG2(LOG2_ERR, "cdir", "[%s] eno=%d [%s]: connection lost", h->path.c_str(), h->remote.get()->err.code,
         errp_str(&h->remote.get()->err));
    h->rfile = nullptr;  // freed with the old context
    h->rtmp = false;
    vremote_outage outage;
    errp e;
    if (vozo_reconnect_rule(&h->remote, h->url, &e, &outage) == 0) {
      h->rlost = true;
      ERRP_SET(&h->err, VERR_NET_CONN_RESET_NET, "connection made anew: the transfer starts again");
      return -1;
    }
    return endpoint_remote_fail(h->ctx, h->remote, e, &h->err);
  }
  const errp e = h->remote.last_error();
  LOG2(LOG2_DBG, "cdir", "[%s] eno=%d [%s]", h->path.c_str(), e.code, errp_str(&e));
  return endpoint_remote_fail(h->ctx, h->remote, e, &h->err);
}

// True when a file is open; a lost one fails quietly (vbfile_lost).
bool is_open(vbfile* h) {
  if (h->rfile != nullptr) return true;
  if (!h->rlost) PL_CHK_ASSERT(h->rfile != nullptr, false);
  return false;
}

// A call under the reconnect rule that needs no open file; a reconnect
// drops what was open on the old context. 0, or -1 with the reason in
// h->err, not recorded.
template <class Call, class Log>
int path_call_quiet(vbfile* h, Call call, Log log) {
  const uint64_t before = h->remote.generation();
  const int ret = vremote_call(&h->remote, h->url, &h->err, call, log, [](vozo_cli*) { return 0; });
  if (h->remote.generation() != before && h->rfile != nullptr) {
    h->rfile = nullptr;
    h->rtmp = false;
    h->rlost = true;
  }
  return ret;
}

// The same with a failure recorded.
template <class Call, class Log>
int path_call(vbfile* h, Call call, Log log) {
  return path_call_quiet(h, call, log) == 0 ? 0 : endpoint_remote_fail(h->ctx, h->remote, h->err, nullptr);
}

}  // namespace

int rbfile_open(vbfile* h, const std::string& path_zz, uint64_t flags, bool tmp) {
  rbfile_close(h, nullptr);
  const std::string shown = path_zz.c_str();
  vozo_file* opened = nullptr;
  const int ret = path_call(
      h,
      [&](vozo_cli* c) {
        opened = vozo_cli_open(c, path_zz, flags);
        return opened != nullptr ? 0 : -1;
      },
      [&](vozo_cli* c) {
        LOG2(LOG2_ERR, "cdir", "open=[%s] eno=%d [%s]\n", shown.c_str(), c->err.code, errp_str(&c->err));
      });
  if (ret != 0) return -1;
  h->rlost = false;
  h->rfile = opened;
  h->rtmp = tmp;
  h->path = shown;
  return 0;
}

// The daemon names the partial beside the file and keeps it when the file
// is closed without metadata. Whether it resumed one shows in the size
// the open file starts with: a new partial is empty, a clone's is the old
// file's (which the caller knows from the listing).
int rbfile_open_partial(vbfile* h, const std::string& path_zz, const std::string& partial, bool clone, int64_t* basis,
                        bool* resumed) {
  rbfile_close(h, nullptr);
  const std::string shown = path_zz.c_str();
  const uint64_t flags = clone ? VBFILE_WRITE_KEEP_FLAGS : VBFILE_WRITE_FLAGS;
  vozo_file* opened = nullptr;
  os_dirent st;
  const int ret = path_call(
      h,
      [&](vozo_cli* c) {
        opened = vozo_cli_open_partial(c, path_zz, flags, partial);
        if (opened == nullptr) return -1;
        if (vozo_cli_fstat(opened, &st) == 0) return 0;
        vozo_cli_close(opened, nullptr);
        opened = nullptr;
        return -1;
      },
      [&](vozo_cli* c) {
        LOG2(LOG2_ERR, "cdir", "open=[%s] eno=%d [%s]\n", shown.c_str(), c->err.code, errp_str(&c->err));
      });
  if (ret != 0) return -1;
  h->rlost = false;
  h->rfile = opened;
  h->rtmp = true;
  h->path = shown;
  *basis = static_cast<int64_t>(st.size);
  *resumed = !clone && st.size > 0;
  return 0;
}

// A partial that cannot be removed is no failure of the run: its error
// stays with the handle, for the caller's log line.
int rbfile_remove_partial(vbfile* h, const std::string& path) {
  vozo_cli* c = h->remote.get();
  if (c == nullptr) {
    ERRP_SET(&h->err, VERR_INVALID_HANDLE, "not connected");
    return -1;
  }
  if (vozo_cli_remove2(c, path, 0) == 0) return 0;
  h->err = c->err;
  return -1;
}

int64_t rbfile_pread(vbfile* h, void* buf, int64_t len, int64_t off) {
  if (!is_open(h)) return -1;
  const int64_t n = vozo_cli_read(h->rfile, buf, len, off);
  return n < 0 ? fail(h) : n;
}

int64_t rbfile_pwrite(vbfile* h, const void* buf, int64_t len, int64_t off) {
  if (!is_open(h)) return -1;
  const int64_t n = vozo_cli_write(h->rfile, buf, len, off);
  return n < 0 ? fail(h) : n;
}

int rbfile_flush(vbfile* h) {
  if (!is_open(h)) return -1;
  return vozo_cli_file_flush(h->rfile) == 0 ? 0 : fail(h);
}

int rbfile_set_size(vbfile* h, int64_t size) {
  if (!is_open(h)) return -1;
  return vozo_cli_set_size(h->rfile, size) == 0 ? 0 : fail(h);
}

int rbfile_create_file_or_dir(vbfile* h, const std::string& path_zz, const os_stat_attr& attr) {
  const vozo_meta meta = to_meta(attr);
  const std::string link = str_unescape(attr.link);
  const bool composite = is_composite(path_zz);
  const std::string plain = path_zz.c_str();
  return path_call(
      h,
      [&](vozo_cli* c) {
        return composite ? vozo_cli_create_zz(c, path_zz, link, meta) : vozo_cli_create(c, plain, link, meta);
      },
      [&](vozo_cli* c) {
        log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "vbfile_vozo_cli_create_file_or_dir_zz",
                   "path=[%s] eno=%d [%s]\n", plain.c_str(), c->err.code, errp_str(&c->err));
      });
}

int rbfile_lutime(vbfile* h, const char* path, int64_t atime, int64_t mtime) {
  const std::string p = path;
  return path_call(
      h, [&](vozo_cli* c) { return vozo_cli_utime(c, p, os_time{atime, 0}, os_time{mtime, 0}, os_time{}, false); },
      [&](vozo_cli* c) {
        log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "vbfile_vozo_cli_lutime", "lutime=[%s] eno=%d [%s]\n",
                   p.c_str(), c->err.code, errp_str(&c->err));
      });
}

namespace {

// The outcomes of the directory times sent so far that have come back: a
// refusal is logged and counted, one lost with the connection is set again
// under the reconnect rule.
void take_utime_outcomes(vbfile* h) {
  vozo_cli* c = h->remote.get();
  while (c != nullptr && !c->deferred.empty() && !h->utimes_later.empty()) {
    const vozo_cli::deferred_result r = std::move(c->deferred.front());
    c->deferred.pop_front();
    const vbfile::later_utime u = std::move(h->utimes_later.front());
    h->utimes_later.pop_front();
    if (r.status == VOZO_OK) continue;
    if (r.status == VOZO_SRV_ERR) {
      log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "vbfile_vozo_cli_lutime", "lutime=[%s] eno=%d [%s]\n",
                 u.path.c_str(), r.err.code, errp_str(&r.err));
      errp_assign(&h->err, &r.err);
      // Named: the answer may come long after its directory was done. A
      // directory named already (one that could not be made) is one
      // failed entry, not two.
      if (!h->remote.interrupted() && !cdir_need_exit(h->ctx)) {
        const int64_t named = h->ctx->failures.noted();
        cdir_verr_check(h->ctx, r.err.code != 0 ? r.err.code : VERR_GENERAL_FAILURE, u.path);
        if (h->ctx->failures.noted() > named) h->ctx->stat.o_dir_fail_count += 1;
      }
      continue;
    }
    rbfile_lutime(h, u.path.c_str(), u.atime, u.mtime);
    c = h->remote.get();
  }
}

}  // namespace

int rbfile_lutime_later(vbfile* h, const char* path, int64_t atime, int64_t mtime) {
  take_utime_outcomes(h);
  vozo_cli* c = h->remote.get();
  if (c == nullptr || vozo_cli_lutime_deferred(c, path, os_time{atime, 0}, os_time{mtime, 0}) != VOZO_OK)
    return rbfile_lutime(h, path, atime, mtime);
  h->utimes_later.push_back(vbfile::later_utime{path, atime, mtime});
  return 0;
}

void rbfile_lutime_settle(vbfile* h) {
  if (h->utimes_later.empty()) return;
  if (vozo_cli* c = h->remote.get(); c != nullptr) vozo_cli_settle(c);
  take_utime_outcomes(h);
  // Requests whose outcome never came (a context made anew): set again.
  while (!h->utimes_later.empty()) {
    const vbfile::later_utime u = std::move(h->utimes_later.front());
    h->utimes_later.pop_front();
    rbfile_lutime(h, u.path.c_str(), u.atime, u.mtime);
  }
}

namespace {

// Logs nothing more of a failed call than its caller does.
void no_log(vozo_cli*) {}

}  // namespace

int rbfile_set_meta(vbfile* h, const char* path, const os_stat_attr& attr) {
  const vozo_meta meta = to_meta(attr);
  return path_call(h, [&](vozo_cli* c) { return vozo_cli_set_meta(c, path, meta); }, no_log);
}

int rbfile_lstat(vbfile* h, const char* path, os_dirent* out) {
  return path_call_quiet(h, [&](vozo_cli* c) { return vozo_cli_stat(c, path, 0, out); }, no_log);
}

int rbfile_src_state(vbfile* h, cdir_src_state* out) {
  if (!is_open(h)) return -1;
  os_dirent e;
  if (vozo_cli_fstat(h->rfile, &e) != 0) {
    if (vozo_check_set_error(h->remote.get(), nullptr) == 0) return fail(h);  // lost: starts again
    errp_assign(&h->err, &h->rfile->cli->err);
    return -1;
  }
  *out = cdir_src_state_of(e);
  return 0;
}

int rbfile_xattr_info(vbfile* h, const char* path, uint32_t ls_flags, std::string* list) {
  return path_call_quiet(h, [&](vozo_cli* c) { return vozo_cli_xattr_info(c, path, list, ls_flags); }, no_log);
}

int rbfile_mkdirs(vbfile* h, const char* path) {
  return path_call(
      h, [&](vozo_cli* c) { return vozo_cli_mkdirs(c, path); },
      [&](vozo_cli* c) {
        LOG2(LOG2_ERR, "cdir", "mkdirs [%s] eno=%d error: %s", path, c->err.code, errp_str(&c->err));
      });
}

int rbfile_hash_init(vbfile* h, const file_hash_param& param) {
  if (!is_open(h)) return -1;
  h->rhash_blocks = param.block_count > 0 ? static_cast<uint32_t>(param.block_count) : 0;
  h->rhash_list.clear();
  h->rhash_ahead.clear();
  h->rhash_next = 0;
  const int ret = vozo_cli_hash_init(h->rfile, h->rhash_blocks, param.block_size, param.parallel ? 1 : 0,
                                     file_hash_flags_text(param.flags));
  return ret < 0 ? fail(h) : 0;
}

void rbfile_hash_ahead(vbfile* h, int64_t off, int64_t len, uint32_t chunk) {
  h->rhash_ahead.clear();
  h->rhash_next = 0;
  if (h->rfile == nullptr || chunk == 0 || len <= chunk) return;
  std::vector<vozo_hash_range> ranges;
  for (int64_t pos = 0; pos < len; pos += chunk)
    ranges.push_back({off + pos, static_cast<uint32_t>(std::min<int64_t>(chunk, len - pos))});
  std::vector<vozo_hash_reply> replies;
  vozo_cli_hash_ranges(h->rfile, ranges, &replies, kHashListMax);
  for (size_t i = 0; i < ranges.size(); ++i) h->rhash_ahead.emplace_back(ranges[i], std::move(replies[i]));
}

int rbfile_hash_block(vbfile* h, int64_t off, uint32_t len) {
  if (!is_open(h)) return -1;
  h->rhash_list.clear();
  // A range asked ahead that came back with its list needs no request of
  // its own; any other (failed, or a server that sends the list apart)
  // is asked again here, which reports its error or fetches its records.
  if (h->rhash_next < h->rhash_ahead.size()) {
    auto& [range, reply] = h->rhash_ahead[h->rhash_next++];
    if (range.off == off && range.len == len && reply.status == VOZO_OK && !reply.list.empty()) {
      h->rhash_list = std::move(reply.list);
      return 0;
    }
    h->rhash_ahead.clear();
    h->rhash_next = 0;
  }
  // The range's digest list comes with the answer when it fits: one round
  // trip per range.
  return vozo_cli_hash_block(h->rfile, off, len, &h->rhash_list, kHashListMax) < 0 ? fail(h) : 0;
}

namespace {

// Copies a reply text into `buf` with its NUL: its length, or -1 when it
// does not fit.
int put_text(const std::string& text, char* buf, size_t len) {
  if (text.size() + 1 > len) return -1;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  return static_cast<int>(text.size());
}

}  // namespace

int rbfile_hash_records(vbfile* h, char* buf, size_t len) {
  if (!is_open(h)) return -1;
  if (!h->rhash_list.empty()) return put_text(std::exchange(h->rhash_list, {}), buf, len);
  std::string out;
  if (vozo_cli_hash_records(h->rfile, h->rhash_blocks, &out, static_cast<int>(len)) < 0) return fail(h);
  return put_text(out, buf, len);
}

int rbfile_hash_state(vbfile* h, char* buf, size_t len) {
  if (!is_open(h)) return -1;
  std::string out;
  if (vozo_cli_hash_get2(h->rfile, &out, static_cast<int>(len)) < 0) return fail(h);
  return put_text(out, buf, len);
}

int rbfile_block_exchange(vbfile* h, const void* in, size_t in_len, void* out, size_t out_len) {
  if (!is_open(h)) return -1;
  const int n = vozo_cli_block_exchange(h->rfile, VOZO_CODE_BLOCK_X1, in, in_len, out, out_len);
  return n < 0 ? fail(h) : n;
}

int rbfile_close(vbfile* h, const os_stat_attr* attr) {
  if (h->rfile == nullptr) return 0;
  vozo_file* f = std::exchange(h->rfile, nullptr);
  const bool tmp = std::exchange(h->rtmp, false);
  // A temporary closed without metadata is dropped by the daemon.
  const vozo_meta meta = attr != nullptr ? to_meta(*attr) : vozo_meta{};
  const bool with_meta = attr != nullptr && !tmp;
  const int ret = vozo_cli_close(f, with_meta ? &meta : nullptr);
  h->path.clear();
  if (ret == 0) return 0;
  vozo_cli* c = h->remote.get();
  // A plain close that meets a broken connection loses nothing: the next
  // call makes a new one.
  if (!with_meta && vozo_check_set_error(c, nullptr) == 0) return 0;
  if (with_meta) LOG2(LOG2_ERR, "cdir", "err: %s", errp_str(&c->err));
  return fail(h);
}

int rbfile_commit(vbfile* h, const os_stat_attr& attr) {
  if (!is_open(h)) return -1;
  vozo_file* f = std::exchange(h->rfile, nullptr);
  h->rtmp = false;
  const vozo_meta meta = to_meta(attr);
  const int ret = vozo_cli_close(f, &meta);
  h->path.clear();
  if (ret == 0) return 0;
  LOG2(LOG2_ERR, "cdir", "err: %s", errp_str(&h->remote.get()->err));
  return fail(h);
}
