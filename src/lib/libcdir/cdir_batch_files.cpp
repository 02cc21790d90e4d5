// Reading small files in a read batch, writing received files locally, and
// uploading write batches.
#include "libcdir/cdir_batch_files.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_batch_pending.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_copy_file.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "libcdir/exit_code.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/utils/cpu_count.h"
#include "libpal/utils/work_crew.h"
#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace {

// Bytes of the data record at `pos` of `buf` answering a read of at most
// `asked` bytes: 0 while its header is incomplete, -1 when the header
// breaks the protocol (more data than asked for, or a failure flag without
// exactly its 4-byte error code).
int64_t record_size(const std::string& buf, size_t pos, uint64_t asked) {
  if (buf.size() - pos < MFILE_DATA_HDR_LEN) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + pos);
  const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  const uint32_t len = word & RDIR_MAX_MLEN;
  if ((word >> 30) != 0) return len == 4 ? int64_t{MFILE_DATA_HDR_LEN} + 4 : -1;
  return len <= asked ? int64_t{MFILE_DATA_HDR_LEN} + len : -1;
}

// A received file waiting to be handed over.
struct received_file {
  mstat_item* item;
  std::string data;
};

// The collection of a read batch's results: the n-th data record belongs
// to the n-th file asked for. Owns what it needs, so it can outlive the
// command when its collection is deferred.
struct read_take {
  libcdir_ctx* ctx = nullptr;
  std::string idir;
  std::string odir;
  std::vector<mstat_item*> asked;  // the file of each request line, in the directory's listing
  rdir_stat_ptr listing;           // once deferred: keeps that listing (its items never move)
  size_t sent = 0;                 // request lines that went out
  std::string request;             // their text
  size_t got = 0;
  cdir_file_data_fn per_file;
  // per_file may run for several files at once, on the copy crew.
  bool side_by_side = false;
  std::string pending;  // received bytes not yet consumed as whole records
  // Entries of files without data (an empty attribute, an ACL) that follow
  // files of this batch: each with the number of records handed over
  // before it, so its file is in place first.
  std::vector<std::pair<size_t, mstat_item*>> after;
  size_t after_done = 0;

  void hand_over_after() {
    for (; after_done < after.size() && after[after_done].first <= got; ++after_done) {
      per_file(after[after_done].second, nullptr, 0);
    }
  }

  // Results that break the protocol: the rest of the results cannot be
  // told apart any more, so the files still waiting fail and the run stops
  // rather than give one file's bytes to another.
  void broken() {
    LOG2(LOG2_ERR, "cdir", "read_add_list [%s] name=[%s]: malformed result record", idir.c_str(),
         asked[got]->name.c_str());
    for (size_t i = got; i < asked.size(); ++i) cdir_stat_i_fail(ctx, true, asked[i]->name.c_str());
    cdir_error_stop(ctx, VERR_NET_PROTOCOL_ERROR, LIBCDIR_ENO_GENERAL, idir);
  }

  // Hands the received files to per_file, in order. Side by side, runs of
  // plain files go to the copy crew together; an entry of a file (a stream
  // or attribute) waits until the files before it are done, since its file
  // must be in place first.
  void hand_over(const std::vector<received_file>& ready) {
    work_crew* crew = side_by_side ? ctx->crew.get() : nullptr;
    size_t i = 0;
    while (i < ready.size()) {
      size_t end = i;
      if (crew != nullptr) {
        while (end < ready.size() && !cdir_has_kind_part(ready[end].item->name)) ++end;
      }
      if (end - i > 1) {
        // Writing competes for processors: one writer per processor.
        crew->run(
            end - i,
            [&](size_t k, uint32_t) {
              const received_file& f = ready[i + k];
              per_file(f.item, f.data.data(), f.data.size());
            },
            [this] { return !cdir_need_exit(ctx); }, os_cpu_count() - 1);
      } else {
        end = i + 1;
        per_file(ready[i].item, ready[i].data.data(), ready[i].data.size());
      }
      i = end;
    }
  }

  bool operator()(const char* data, size_t len) {
    pending.append(data, len);
    size_t pos = 0;
    // What has arrived lands at the end of this chunk: a collection that
    // fails later (a silent server) must not lose it.
    std::vector<received_file> ready;
    while (got < sent) {
      const int64_t need = record_size(pending, pos, asked[got]->size);
      if (need < 0) {
        hand_over(ready);
        broken();
        return true;
      }
      if (need == 0 || pending.size() - pos < static_cast<size_t>(need)) break;
      mstat_item* item = asked[got++];
      mfile_data_rec r;
      size_t used = 0;
      const int rc = libmfile_read_get_data_len_err(reinterpret_cast<const uint8_t*>(pending.data() + pos),
                                                    pending.size() - pos, &used, &r);
      pos += static_cast<size_t>(need);
      if (rc == 0 && r.read_failed != 0 && r.err == VERR_TRY_AGAIN) {
        changed(item);
        continue;
      }
      if (rc != 0 || r.open_failed != 0 || r.read_failed != 0) {
        cdir_stat_i_fail(ctx, true, item->name.c_str());
        continue;
      }
      ready.push_back(received_file{item, std::move(r.data)});
    }
    pending.erase(0, pos);
    hand_over(ready);
    hand_over_after();
    return got >= sent;
  }

  // The server found the file no longer as listed, or changing while it
  // read it: it is copied through the file-data handles instead, which take
  // it as it is now, with the time of what they read (and give up on it,
  // counted and warned about, when it keeps changing). The handles are
  // free: batches are collected on the command thread between transfers.
  void changed(const mstat_item* item) {
    const std::string key = cdir_name_key(item->name);
    std::string src;
    std::string dst;
    if (cdir_path_build(ctx, &src, idir, key) != 0 || cdir_path_build(ctx, &dst, odir, key) != 0) {
      cdir_stat_i_fail(ctx, true, item->name.c_str());
      return;
    }
    LOG2(LOG2_DBG, "cdir", "[%s] not as listed: copied through the handles", cdir_pathzz_real(ctx, src).c_str());
    cdir_copy_sync_file2(ctx, *item, 0, src, dst);
  }

  // Results that will never come: every file sent and still waiting
  // counts as failed, and so does every entry waiting for them.
  void lost() {
    for (; got < sent; ++got) cdir_stat_i_fail(ctx, true, asked[got]->name.c_str());
    for (; after_done < after.size(); ++after_done) cdir_stat_i_fail(ctx, true, after[after_done].second->name.c_str());
  }
};

// One write result of an upload, for the file `name` of the destination
// directory `odir`: counts the file as done or failed. False when a failure
// made the run stop.
bool upload_result(libcdir_ctx* ctx, const std::string& odir, const std::string& name, int stage, int value) {
  if (stage != MFILE_WRITE_OPEN_FAIL && stage != MFILE_WRITE_IO_FAIL) {
    ctx->stat.total_open += 1;
    ctx->stat.total_read += value;
    ctx->stat.total_write += value;
    return true;
  }
  std::string path;
  cdir_path_build(ctx, &path, odir, cdir_name_key(name));
  LOG2(LOG2_ERR, "cdir", "create_file [%s] eno=%d error: %s", cdir_pathzz_real(ctx, path).c_str(), value,
       verr2str(value));
  cdir_stat_o_fail(ctx, true, name.c_str());
  cdir_verr_check(ctx, value, cdir_pathzz_real(ctx, path));
  return !cdir_need_exit(ctx);
}

// The collection of an upload's results: the n-th result line belongs to
// the n-th file sent. Owns what it needs, so it can outlive the command.
struct upload_take {
  libcdir_ctx* ctx = nullptr;
  std::string odir;
  std::vector<std::string> names;  // the files of the lines sent, in order
  size_t got = 0;
  bool stopped = false;
  std::string pending;  // a result line not yet complete

  bool operator()(const char* data, size_t len) {
    pending.append(data, len);
    size_t pos = 0;
    while (got < names.size() && !stopped) {
      const size_t nl = pending.find('\n', pos);
      if (nl == std::string::npos) break;
      const std::string line = pending.substr(pos, nl - pos + 1);
      pos = nl + 1;
      int stage = MFILE_WRITE_OPEN_FAIL;
      int value = VERR_GENERAL_FAILURE;
      size_t used = 0;
      if (libmfile_write_get_info(line.c_str(), &stage, &value, &used) != 0) {
        stage = MFILE_WRITE_OPEN_FAIL;
        value = VERR_GENERAL_FAILURE;
      }
      stopped = !upload_result(ctx, odir, names[got++], stage, value);
    }
    pending.erase(0, pos);
    return got >= names.size() || stopped;
  }

  // Results that will never come: every file still waiting counts as failed.
  void lost() {
    for (; got < names.size(); ++got) cdir_stat_o_fail(ctx, true, names[got].c_str());
  }
};

}  // namespace

bool cdir_item_has_data(const mstat_item& item) { return item.size != 0 && (item.type & OS_TYPE_F_LINK) == 0; }

bool cdir_item_is_small(const libcdir_ctx* ctx, const mstat_item& item) {
  return item.size <= static_cast<uint64_t>(ctx->max_mfile_size);
}

namespace {

// A small file is at most half the largest block (2 MiB).
static_assert(kBatchBytesOutstanding + kReadBatchBytesMax + (1u << 20) < MFILE_QUEUED_MAX);

// What a file asked for in a read batch brings back: its data record.
size_t read_results_len(const mstat_item& item) { return static_cast<size_t>(item.size) + MFILE_DATA_HDR_LEN; }

// Takes the small files of sel[from, to) into a read request (as
// r_get_small_file_list_data describes) and sends it. *out receives the
// collection of its results, or null when nothing went out. 0, or the
// failure (a batch sent in part still has its collection in *out).
int read_batch_send(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from, size_t to,
                    size_t* next_out, const cdir_file_data_fn& per_file, std::unique_ptr<read_take>* out) {
  LOG2(LOG2_VERB, "cdir", "[%s]", rec->idir.c_str());
  out->reset();
  auto take = std::make_unique<read_take>();
  take->ctx = ctx;
  take->idir = rec->idir;
  take->odir = rec->odir;
  take->per_file = per_file;
  std::string request;
  size_t i = from;
  int ret = 0;
  size_t results = 0;  // what the files asked for bring back
  for (; i < to && cdir_item_is_small(ctx, *(*sel)[i].item); ++i) {
    if (cdir_need_exit(ctx)) {
      ret = -1;
      break;
    }
    mstat_item* item = (*sel)[i].item;
    // The next batch takes the files past the bound, a file's entries
    // staying with it.
    const size_t brings = read_results_len(*item);
    if (!take->asked.empty() && !cdir_has_kind_part(item->name) && results + brings > kReadBatchBytesMax) break;
    cdir_trace_file_ops(ctx, rec, item, CDIR_OP_TRANSFER, std::string(), std::string());
    if (!cdir_item_has_data(*item)) {
      if (!take->asked.empty() && cdir_has_kind_part(item->name)) {
        take->after.emplace_back(take->asked.size(), item);
      } else {
        per_file(item, nullptr, 0);
      }
      continue;
    }
    // A name the server could not resolve within a path is not asked for.
    const std::string key = cdir_name_key(item->name);
    std::string path;
    if (cdir_path_build(ctx, &path, rec->idir, key) != 0) {
      cdir_warn_path_too_long(ctx, true, rec->idir, key);
      continue;
    }
    std::string line;
    // A plain file is read only as listed: the server tells when it is not.
    std::optional<int64_t> listed;
    if (!cdir_has_kind_part(item->name)) listed = item->mtime;
    libmfile_read_sprintf(&line, key, static_cast<uint32_t>(item->size), listed);
    if (!cdir_batch_add_line(ctx, &request, line)) {
      LOG2(LOG2_ERR, "cdir", "idir=[%s] name=[%s] too long\n", rec->idir.c_str(), item->name.c_str());
      cdir_stat_i_fail(ctx, true, item->name.c_str());
      continue;
    }
    take->asked.push_back(item);
    results += brings;
  }
  *next_out = i;
  if (ret != 0 || request.empty() || cdir_dry_run(ctx)) return ret;
  const int send_ret =
      cdir_batch_send(ctx, ctx->src.mfile.get(), MFILE_READ_FILE_LIST, rec->idir, request, &take->sent);
  take->request = std::move(request);
  if (take->sent > 0) *out = std::move(take);
  return send_ret;
}

// The outstanding-batch record of a read batch, which can be posted again
// when it went out whole.
std::unique_ptr<cdir_batch_pending> read_pending(libcdir_ctx* ctx, std::shared_ptr<read_take> take, bool whole) {
  // What a read batch brings back: its files' records.
  size_t bytes = 0;
  for (size_t k = 0; k < take->sent; ++k) bytes += read_results_len(*take->asked[k]);
  auto p = cdir_batch_pending_new(ctx->src.mfile.get(), "read_add_list [" + take->idir + "]", bytes);
  p->take = [take](const char* data, size_t len) { return (*take)(data, len); };
  p->lost = [take] { take->lost(); };
  if (whole) {
    p->cmd = MFILE_READ_FILE_LIST;
    p->dir = take->idir;
    p->text = std::move(take->request);  // kept for posting it again
    p->results_in = [take] { return take->got; };
    p->restart = [take] { take->pending.clear(); };
  }
  return p;
}

// Collects a read batch now; `whole`: every line of it went out.
int read_batch_collect(libcdir_ctx* ctx, std::shared_ptr<read_take> take, bool whole) {
  // Made first: collecting the outstanding batches may find the connection
  // made anew, which this batch went out on too.
  std::unique_ptr<cdir_batch_pending> p = read_pending(ctx, std::move(take), whole);
  if (cdir_batch_pending_on(ctx, ctx->src.mfile.get())) cdir_batch_drain(ctx);
  return cdir_batch_collect_pending(ctx, p.get());
}

}  // namespace

int r_get_small_file_list_data(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from,
                               size_t to, size_t* next_out, const cdir_file_data_fn& per_file) {
  std::unique_ptr<read_take> take;
  const int send_ret = read_batch_send(ctx, rec, sel, from, to, next_out, per_file, &take);
  if (!take) return send_ret;
  const int ret = read_batch_collect(ctx, std::move(take), send_ret == 0);
  return send_ret != 0 ? send_ret : ret;
}

int r_get_small_file_list_deferred(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from,
                                   size_t to, size_t* next_out, const cdir_file_data_fn& per_file) {
  std::unique_ptr<read_take> take;
  const int send_ret = read_batch_send(ctx, rec, sel, from, to, next_out, per_file, &take);
  if (!take) return send_ret;
  take->side_by_side = true;
  if (send_ret != 0) {
    // A batch sent only in part is collected now: the run gives up on it.
    read_batch_collect(ctx, std::move(take), false);
    return send_ret;
  }
  take->listing = rdir_stat_share(*rec);
  return cdir_batch_defer(ctx, read_pending(ctx, std::shared_ptr<read_take>(std::move(take)), true));
}

int alloc_file_data_node(libcdir_ctx* ctx, rdir_stat* rec, const mstat_item& item, const char* data, size_t len) {
  std::string path;
  if (cdir_path_build(ctx, &path, rec->odir, cdir_name_key(item.name)) != 0) {
    cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(item.name));
    return 0;
  }
  if (!cdir_dry_run(ctx)) cdir_write_file(ctx, item, path, data, static_cast<int64_t>(len));
  return 0;
}

bool cdir_up_batch_add(libcdir_ctx* ctx, rdir_stat* rec, cdir_up_batch* batch, const mstat_item& item,
                       const char* b64, std::optional<int64_t> mtime) {
  os_stat_attr attr = cdir_stat_attr(ctx, item);
  if (mtime) attr.mtime = *mtime;
  attr.link = str_unescape(attr.link);  // the line escapes it again
  // The line is written straight into the batch text.
  const size_t start = batch->text.size();
  libmfile_write_sprintf(&batch->text, cdir_name_key(item.name), attr, nullptr, 0);
  batch->text.append(b64);  // the content is the line's last field
  if (!cdir_batch_end_line(ctx, &batch->text, start)) {
    LOG2(LOG2_ERR, "cdir", "odir=[%s] name=[%s] too long\n", rec->odir.c_str(), item.name.c_str());
    cdir_stat_o_fail(ctx, true, item.name.c_str());
    return false;
  }
  batch->items.push_back(&item);
  return true;
}

int r_up_small_file_list(libcdir_ctx* ctx, rdir_stat* rec, cdir_up_batch batch) {
  vmfile* h = ctx->dst.mfile.get();
  size_t sent = 0;
  const int send_ret = cdir_batch_send(ctx, h, MFILE_WRITE_FILE_LIST, rec->odir, batch.text, &sent);
  if (sent == 0) return send_ret;
  auto take = std::make_shared<upload_take>();
  take->ctx = ctx;
  take->odir = rec->odir;
  take->names.reserve(sent);
  for (size_t i = 0; i < sent; ++i) take->names.push_back(batch.items[i]->name.str());
  auto p = cdir_batch_pending_new(h, "write_add_list [" + rec->odir + "]", batch.text.size());
  p->take = [take](const char* data, size_t len) { return (*take)(data, len); };
  p->lost = [take] { take->lost(); };
  p->cmd = MFILE_WRITE_FILE_LIST;
  p->dir = rec->odir;
  p->text = std::move(batch.text);  // kept for posting it again
  p->results_in = [take] { return take->got; };
  p->restart = [take] { take->pending.clear(); };
  if (send_ret != 0) {
    // A batch sent only in part is collected now: the run gives up on it.
    cdir_batch_collect(ctx, h, p->label, static_cast<uint32_t>(ctx->bs), p->take);
    return send_ret;
  }
  // Collected when the next batch has gone out, or before anything that
  // must follow it.
  cdir_batch_defer(ctx, std::move(p));
  return 0;
}
