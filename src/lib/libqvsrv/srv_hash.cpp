// Block hashing of open files for the client (see srv_hash.h).
#include "libqvsrv/srv_hash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "liblog/log2.h"
#include "libpal/hash/file_hash.h"
#include "libpal/utils/cpu_count.h"
#include "libpal/utils/thread_pool.h"
#include "libpal/vfile/os_file.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_proto.h"
#include "libqvsrv/srv_session.h"
#include "libqvsrv/srv_text_args.h"

namespace {

constexpr const char* kTag = "vozo";
// Blocks per range: bounds the hasher's per-block tables.
constexpr uint64_t kBlocksMax = 65536;
constexpr size_t kNamesMax = 256;

}  // namespace

// The hash state of one open file: its own read-only descriptor of the same
// file (so that reads work whatever the client opened it for, and the state
// never reads through a descriptor the session has closed), the hasher, and
// the records of the last range not yet delivered.
struct srv_hash {
  os_file* file = nullptr;
  errp err;  // the hasher's, filled by failed calls
  file_hash* hash = nullptr;
  uint32_t block_size = 0;
  uint64_t range_max = 0;  // longest range accepted
  size_t record_bytes = 0; // record text per block of all parallel algorithms
  size_t record_fixed = 0; // record text per range besides the blocks
  std::string pending;     // records of the last range, kept for 10105
  bool has_pending = false;

  srv_hash() = default;
  srv_hash(const srv_hash&) = delete;
  srv_hash& operator=(const srv_hash&) = delete;
  ~srv_hash() {
    file_hash_close(hash);
    if (file != nullptr) os_file_close(file);
  }
};

void srv_hash_free::operator()(srv_hash* h) const { delete h; }

srv_hash_pool::~srv_hash_pool() { thread_ctx_exit(pool_); }

thread_pool* srv_hash_pool::get() {
  if (pool_ == nullptr) {
    thread_pool_param p;
    p.workers = std::min(os_cpu_count(), SRV_HASH_WORKERS);
    p.name = "vozo_hash";
    pool_ = thread_pool_init(p);
  }
  return pool_;
}

namespace {

bool refuse(srv_session* s, int32_t code, const std::string& text) {
  LOG2(LOG2_DBG, kTag, "hash from %s: %s\n", s->peer_addr.c_str(), text.c_str());
  srv_reply_err(s, code, text);
  return false;
}

bool refuse_errp(srv_session* s, const errp& e) {
  return refuse(s, e.code != 0 ? e.code : VERR_GENERAL_FAILURE, e.code != 0 ? e.msg : "hash failed");
}

// Bytes of the record text of each block and of each range for `flags`:
// per parallel algorithm "<name> " with a line end, and per block its
// digest in hexadecimal with a separator.
void record_sizes(uint32_t flags, size_t* per_block, size_t* fixed) {
  *per_block = *fixed = 0;
  for (const hash_algo& a : kHashAlgos) {
    if ((flags & a.flag) == 0 || !a.parallel) continue;
    *per_block += 2 * a.size + 1;
    *fixed += std::string_view(a.name).size() + 2;
  }
}

bool records_fit(const srv_hash& h, uint64_t blocks) {
  return blocks <= kBlocksMax && blocks * h.record_bytes + h.record_fixed < SRV_TXT_REPLY_MAX;
}

// A read-only descriptor of the file open at `fd`, reached through the
// process's own descriptor table: the same file, whatever its name is now.
os_file* reopen_for_reading(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return os_file_open(path.c_str(), OS_FILE_RDONLY | OS_FILE_RAW_PATH);
}

// 10103: "fd(hex)\tblock count\tblock size\tparallel\tnames".
bool hash_init(srv_session* s, int64_t id, srv_file* f, const std::string& arg) {
  const std::vector<std::string_view> fl = srv_split_tab(arg);
  uint64_t text_fd = 0;
  uint32_t count = 0, block = 0, parallel = 0;
  if (fl.size() != 5 || !srv_parse_num(fl[0], &text_fd, 16) || !srv_parse_num(fl[1], &count) ||
      !srv_parse_num(fl[2], &block) || !srv_parse_num(fl[3], &parallel) || fl[4].size() > kNamesMax)
    return refuse(s, VERR_INVALID_PARAMETER, "hash start: malformed argument");
  if (text_fd != static_cast<uint64_t>(id)) return refuse(s, VERR_INVALID_HANDLE, "hash start: fd mismatch");
  if (parallel > 1) return refuse(s, VERR_INVALID_PARAMETER, "hash start: flag must be 0 or 1");
  std::string names(fl[4]);
  std::replace(names.begin(), names.end(), '|', ',');
  const int32_t flags = file_hash_flags(names.c_str());
  if (flags <= 0) return refuse(s, VERR_NOT_SUPPORTED, "hash start: no known hash name");
  f->hash.reset();

  auto h = std::unique_ptr<srv_hash, srv_hash_free>(new srv_hash);
  h->block_size = block;
  h->range_max = parallel != 0 ? SRV_HASH_RANGE_MAX : SRV_HASH_SEQ_RANGE_MAX;
  record_sizes(static_cast<uint32_t>(flags), &h->record_bytes, &h->record_fixed);
  if (block == 0 || block > SRV_HASH_BLOCK_MAX)
    return refuse(s, VERR_OUT_OF_RANGE, "hash start: block size out of range");
  if (uint64_t{count} * block > h->range_max || !records_fit(*h, count))
    return refuse(s, VERR_OUT_OF_RANGE, "hash start: block count out of range");

  // The data the client reads: the old file of a repair, also once its
  // temporary exists (the old file's pages are in the cache, a clone's are
  // not; and the temporary differs only where the client rewrote ranges it
  // has compared already), else the open file.
  const int data_fd = f->tmp != nullptr && f->fd ? f->fd.get() : f->io_fd();
  struct stat st;
  if (f->is_stream() || fstat(data_fd, &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(s, VERR_NOT_SUPPORTED, "hash start: not a regular file");
  h->file = reopen_for_reading(data_fd);
  if (h->file == nullptr) {
    const int32_t code = os_verr_get(errno);
    return refuse(s, code, verr2str(code));
  }
  file_hash_param p;
  p.flags = static_cast<uint32_t>(flags);
  p.user = h->file;
  p.block_size = block;
  p.block_count = static_cast<int32_t>(count);
  p.parallel = parallel != 0;
  if (p.parallel) {
    p.pool = s->hash_pool.get();
    if (p.pool == nullptr) return refuse(s, VERR_GENERAL_FAILURE, "thread_pool_init failed");
  }
  h->hash = file_hash_open(&p, &h->err);
  if (h->hash == nullptr) return refuse_errp(s, h->err);
  f->hash = std::move(h);
  return true;
}

// The records of the last range from the hasher (its lists start empty).
bool take_records(srv_session* s, srv_hash* h, std::string* out) {
  std::vector<char> buf(SRV_TXT_REPLY_MAX);
  const int n = file_hash_get_records(h->hash, buf.data(), buf.size());
  if (n < 0) return refuse(s, VERR_BUFFER_OVERFLOW, "hash records do not fit");
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

// 10104: "offset\tlength" -> the range's records when they fit `olen`.
bool hash_block(srv_session* s, srv_hash* h, const std::string& arg, int32_t olen, std::string* out) {
  const std::vector<std::string_view> fl = srv_split_tab(arg);
  int64_t off = 0;
  uint32_t len = 0;
  if (fl.size() != 2 || !srv_parse_num(fl[0], &off) || !srv_parse_num(fl[1], &len))
    return refuse(s, VERR_INVALID_PARAMETER, "hash range: malformed argument");
  const uint64_t blocks = (uint64_t{len} + h->block_size - 1) / h->block_size;
  if (off < 0 || len > h->range_max || off > INT64_MAX - len || !records_fit(*h, blocks))
    return refuse(s, VERR_OUT_OF_RANGE, "hash range: offset or length out of range");
  h->has_pending = false;
  if (file_hash_cal(h->hash, off, len) != 0) return refuse_errp(s, h->err);
  std::string records;
  if (!take_records(s, h, &records)) return false;
  if (olen > 0 && records.size() < static_cast<size_t>(olen)) {
    *out = std::move(records);
  } else {
    h->pending = std::move(records);
    h->has_pending = true;
  }
  return true;
}

// Digests per line of a record text, the most of any line.
uint64_t most_digests(std::string_view text) {
  uint64_t most = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const size_t space = line.find(' ');
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!value.empty()) most = std::max<uint64_t>(most, 1 + std::count(value.begin(), value.end(), '|'));
    pos = end + 1;
  }
  return most;
}

// 10105: "count" -> the records of the last range.
bool hash_records(srv_session* s, srv_hash* h, const std::string& arg, int32_t olen, std::string* out) {
  uint32_t count = 0;
  if (!srv_parse_num(std::string_view(arg), &count))
    return refuse(s, VERR_INVALID_PARAMETER, "hash records: malformed argument");
  if (!h->has_pending) {
    if (!take_records(s, h, &h->pending)) return false;
    h->has_pending = true;
  }
  if ((count != 0 && most_digests(h->pending) > count) || olen <= 0 || h->pending.size() >= static_cast<size_t>(olen))
    return refuse(s, VERR_BUFFER_OVERFLOW, "hash records: more than asked for");
  *out = std::move(h->pending);
  h->pending.clear();
  h->has_pending = false;
  return true;
}

// 10113: -> the state text.
bool hash_get2(srv_session* s, srv_hash* h, int32_t olen, std::string* out) {
  std::vector<char> buf(SRV_TXT_REPLY_MAX);
  const int n = file_hash_get_ctx(h->hash, buf.data(), buf.size());
  if (n < 0 || olen <= 0 || n >= olen) return refuse(s, VERR_BUFFER_OVERFLOW, "hash state: more than asked for");
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

bool srv_hash_text(srv_session* s, int code, int64_t fd, const std::string& arg, int32_t olen, std::string* out) {
  srv_file* f = s->files.get(fd);
  if (f == nullptr) return refuse(s, VERR_INVALID_HANDLE, "no open file fd=" + std::to_string(fd));
  if (code == VOZO_CODE_HASH_INIT) return hash_init(s, fd, f, arg);
  if (!f->hash) return refuse(s, VERR_INVALID_HANDLE, "no hash started on fd=" + std::to_string(fd));
  switch (code) {
    case VOZO_CODE_HASH_BLOCK: return hash_block(s, f->hash.get(), arg, olen, out);
    case VOZO_CODE_HASH_RECORDS: return hash_records(s, f->hash.get(), arg, olen, out);
    default: return hash_get2(s, f->hash.get(), olen, out);
  }
}
