// The small-file steps shared by the transfers that involve a remote side:
// reading a run of small files from the source in one read batch, writing
// one received file locally, and uploading a batch of write lines to the
// destination.
//
// Pairing rule of the upload: a batch records, line by line, the file each
// write line came from. Exactly as many results are awaited as lines were
// sent, and the n-th result belongs to the file of the n-th line; a file
// that was taken but produced no line (its path too long, its read failed)
// is simply absent from the batch, so it neither shifts the pairing nor
// makes the collection wait for a result that never comes.
//
// Files that carry no data (empty files and symbolic links) are never read:
// a link is recreated from its link text, not from the content it points at.
//
// Threads: the command-queue thread, and the copy crew for a pull's writes.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include "libcdir/cdir_sync.h"

struct libcdir_ctx;
struct rdir_stat;

// A batch of write lines and the file of each line, in line order.
struct cdir_up_batch {
  std::string text;
  std::vector<const mstat_item*> items;
};

// What happens to one small file of the source: its item and its data
// (null and 0 for a file that carries no data).
using cdir_file_data_fn = std::function<void(mstat_item* item, const char* data, size_t len)>;

// True when a file is read for its content: not empty, not a link.
bool cdir_item_has_data(const mstat_item& item);

// Files of at most this size travel in batches (half of `bs`).
bool cdir_item_is_small(const libcdir_ctx* ctx, const mstat_item& item);

// Reads the small files of sel[from, to) (stopping at the first file above
// the small-file limit, or before the file whose data would take the
// batch past kReadBatchBytesMax) with one read batch on the source and
// hands each
// received file to `per_file`, in request order; files without data are
// handed over at once, unread. Every taken file is traced (operation 0).
// *next_out receives the index of the first file not taken. A record with
// an error flag counts a source failure. A dry run traces but sends
// nothing. 0, or the failure.
int r_get_small_file_list_data(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from,
                               size_t to, size_t* next_out, const cdir_file_data_fn& per_file);

// As r_get_small_file_list_data, but the results are collected only when
// the next batch has gone out (cdir_batch_pending.h), so that the source
// reads the next directory's files while this thread writes the previous
// ones. The collection keeps the directory's listing, which holds the
// files' items; `per_file` must own what it uses too. The files of each
// chunk of results are handed over as it arrives, plain files side by
// side on the copy crew, so `per_file` must be safe to run for several
// files at once (a file's streams and attributes still follow it). Results lost with the
// connection count the files as failed. 0, or the failure of the send or
// of the previous collection.
int r_get_small_file_list_deferred(libcdir_ctx* ctx, rdir_stat* rec, std::vector<cdir_sel>* sel, size_t from,
                                   size_t to, size_t* next_out, const cdir_file_data_fn& per_file);

// Writes one received small file into the local destination directory
// (`len` 0 creates the empty entry); nothing in a dry run. The file was
// traced when it was taken. Always 0: failures are counted and recorded.
int alloc_file_data_node(libcdir_ctx* ctx, rdir_stat* rec, const mstat_item& item, const char* data, size_t len);

// Appends the write line of `item` (attributes with the destination's
// overrides, `mtime` in place of the listed modification time when given,
// and `b64` as its content, empty for none) to `batch`. False when the line
// does not fit one piece (logged; nothing appended).
bool cdir_up_batch_add(libcdir_ctx* ctx, rdir_stat* rec, cdir_up_batch* batch, const mstat_item& item,
                       const char* b64, std::optional<int64_t> mtime = std::nullopt);

// Sends the upload batch to the destination; one write result per line
// sent counts each file as done or failed. The results are collected when
// the next batch has gone out (cdir_batch_pending.h). 0, or the failure of
// the send.
int r_up_small_file_list(libcdir_ctx* ctx, rdir_stat* rec, cdir_up_batch batch);
