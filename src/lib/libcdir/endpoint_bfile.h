// File-data handle of one side (`vbfile`): whole-file operations of the copy
// and the block-level sync on a local side, or on a remote side over the
// handle's own client context (endpoint_bfile_remote.cpp, where the daemon
// hashes and keeps the temporaries) — open for reading or writing
// (in place, or into a temporary renamed over the file when complete),
// positional read and write, set size, create an entry with metadata, set
// times without following links, block hashing on the handle's thread pool
// "cdir_hash_thread_pool", and close with metadata.
//
// Paths given to open and create are "zz paths": NUL-separated parts ended
// by an empty part ("d/f\0\0"; an extended attribute "d/f\0X\0name\0\0"),
// as cdir_path_build (entry_ops.h) makes them.
//
// Every failed operation records its code in the engine (cdir_verr_check),
// which may stop the run; callers only count and log.
//
// Ownership: vbfile_init returns a handle created with new; the engine owns
// it and releases it with vbfile_exit. Threads: one thread at a time (the
// command-queue thread or the single-file thread); vbfile_interrupt from any
// thread.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libpal/err/verr.h"
#include "libpal/os/entry.h"
#include "libpal/os/tmp_file.h"
#include "libcdir/endpoint_reconnect.h"
#include "libqvsd/vozo_cli_hash.h"

struct libcdir_ctx;
struct cdir_side;
struct errp;
struct vozo_file;
struct os_file;
struct file_hash;
struct file_hash_param;
struct thread_pool;
struct cdir_src_state;

// Open flags of the file layer used for reading and for the two writing
// variants (create and truncate / keep the content).
enum : uint32_t {
  VBFILE_READ_FLAGS = 0x281081,
  VBFILE_WRITE_FLAGS = 0x2e002a,
  VBFILE_WRITE_KEEP_FLAGS = 0x2e000c,
};

struct vbfile {
  uint8_t is_local = 1;
  libcdir_ctx* ctx = nullptr;
  std::string url;               // the side's endpoint text
  errp err;                      // failures of this handle's operations: each
                                 // handle has its own, as both sides may fail
                                 // at once on two hash threads
  thread_pool* pool = nullptr;   // "cdir_hash_thread_pool" (owned)
  os_file* file = nullptr;       // the open file, or null (owned)
  std::string path;              // path of the open file
  std::unique_ptr<os_tmp_file> tmp;  // the temporary being written, or null
  os_file* base = nullptr;       // the old file a cloned temporary copies, read
                                 // for hashing (its pages are in the cache,
                                 // a clone's are not), or null (owned)
  file_hash* hash = nullptr;     // block hash state, or null (owned)

  // Remote side: the handle's client context, the open remote file (owned
  // by that context), whether it is a write into the daemon's temporary,
  // the block count of the started hash and the digest list of the last
  // range, when its answer carried it.
  vremote_cli remote;
  vozo_file* rfile = nullptr;
  bool rtmp = false;
  // The connection broke while a file was open and was made anew: what the
  // file's operations did since its open is gone with it (vbfile_lost).
  bool rlost = false;
  uint32_t rhash_blocks = 0;
  std::string rhash_list;
  // Answers of ranges asked together ahead of their calculations
  // (vbfile_hash_ahead), taken in order by vbfile_hash_block.
  std::vector<std::pair<vozo_hash_range, vozo_hash_reply>> rhash_ahead;
  size_t rhash_next = 0;
  // Directory times sent without waiting (vbfile_lutime_later), oldest
  // first, until their outcomes are read.
  struct later_utime {
    std::string path;
    int64_t atime = 0, mtime = 0;
  };
  std::deque<later_utime> utimes_later;
};

// A handle for the side named by `url` (local: `is_local` 1). A local
// handle starts the hash thread pool ("thread_pool_init failed\n" and null
// when it cannot); a remote one works over `cli`.
vbfile* vbfile_init_imp(libcdir_ctx* ctx, const char* url, uint8_t is_local, std::unique_ptr<vozo_cli> cli,
                        errp* e);
// A handle for `url`: local for a text without "://", else over a new
// client context connected to that (resolved) URL.
vbfile* vbfile_init(libcdir_ctx* ctx, const char* url, errp* e);
// A handle for `side`: a remote side's handle takes a client context from
// endpoint_remote_take (the set-up one while no other handle has it).
vbfile* vbfile_init_side(libcdir_ctx* ctx, cdir_side* side, errp* e);
// A further handle for `side` (a copy-crew helper's): a remote one over a
// new client context that takes the block size the side measured. Does not
// touch the side, so helpers may call it side by side.
vbfile* vbfile_init_more(libcdir_ctx* ctx, const cdir_side& side, errp* e);

// Opens `path` for reading (VBFILE_READ_FLAGS); a file already open is
// closed first. 0, or -1 (recorded).
int vbfile_open_read(vbfile* h, const char* path);
// Opens `path` for writing: created and truncated, or with `keep` the
// existing content kept; on a remote side the file is written under its
// own name. 0, or -1 (recorded). A remote open that fails on a broken
// connection reconnects and opens once more.
int vbfile_open_write(vbfile* h, const char* path, bool keep);

// Opens a temporary next to the plain path `path` for its new content
// (libpal/os/tmp_file.h): empty, or with `clone` holding a copy of the
// current file's data made inside the kernel. Reads and writes then act on
// the temporary, hashing on the old file, which holds the same data until
// the caller writes; vbfile_commit puts the temporary in place, vbfile_close
// without a commit removes it. On a remote side the daemon keeps the
// temporary: a write open without VOZO_OPEN_INPLACE. 0, or -1 (recorded).
int vbfile_open_write_tmp(vbfile* h, const char* path, bool clone);

// The same for a big file, whose temporary is the partial one named
// `partial` (cdir_partial_name) beside `path`: a partial that is there and
// usable is opened with its content (*resumed true; reads, hashing and
// writes then act on it), else the temporary is made under that name as
// above. *basis receives the size of the content the open file starts
// with: the resumed partial's, the old file's for `clone`, else 0. A close
// without a commit leaves a partial in place (on a remote side the daemon
// keeps it); vbfile_remove_partial removes it. 0, or -1 (recorded).
int vbfile_open_write_partial(vbfile* h, const char* path, const std::string& partial, bool clone, int64_t* basis,
                              bool* resumed);
// Removes the partial temporary at the plain path `path`. 0, or -1
// (recorded in h->err).
int vbfile_remove_partial(vbfile* h, const std::string& path);

// Positional read / write on the open file: bytes done, or -1 (recorded).
int64_t vbfile_pread(vbfile* h, void* buf, int64_t len, int64_t off);
int64_t vbfile_pwrite(vbfile* h, const void* buf, int64_t len, int64_t off);
// Sets the open file's size. 0, or -1 (recorded).
int vbfile_set_size(vbfile* h, int64_t size);
// Waits for the outcome of the writes still travelling (a remote side's
// blocks are not waited for one by one): 0, or -1 with the first failed
// block's error recorded. Nothing to wait for locally.
int vbfile_flush(vbfile* h);

// Creates what `attr` describes at the composite path `path_zz`
// (NUL-separated parts, ended by an empty part; a plain path is "p\0\0"):
// directory, symbolic link (link text un-escaped) or file, with the
// metadata. 0, or -1 (recorded).
int vbfile_create_file_or_dir(vbfile* h, const char* path_zz, const os_stat_attr& attr);
// Sets access and modification time of `path` without following a final
// link. 0, or -1 (recorded).
int vbfile_lutime(vbfile* h, const char* path, int64_t atime, int64_t mtime);
// The same for a directory whose times nothing waits for: a remote side
// sends the request and goes on; its outcome is read with a later
// exchange and handled at the next call or at vbfile_lutime_settle (a
// refusal logged and counted as vbfile_lutime does, a lost connection
// answered by setting the times again under the reconnect rule).
int vbfile_lutime_later(vbfile* h, const char* path, int64_t atime, int64_t mtime);
void vbfile_lutime_settle(vbfile* h);

// Metadata of an existing entry at the plain path `path`: the parts `what`
// (OS_META_* bits) of `attr` locally; a remote side sets all of `attr` in
// one request (10038), so the caller fills in what must stay. 0, or -1
// (recorded; the reason in h->err).
int vbfile_set_meta(vbfile* h, const char* path, const os_stat_attr& attr, uint32_t what);
// The size and times of the open file, nanoseconds included where the side
// gives them (cdir_src_change.h). 0, or -1 (the reason in h->err; not
// recorded).
int vbfile_src_state(vbfile* h, cdir_src_state* out);
// The entry at the plain path `path`, a final link not followed. 0, or -1
// (the reason in h->err; not recorded, absence is an answer).
int vbfile_lstat(vbfile* h, const char* path, os_dirent* out);
// The attribute list of the plain path `path` of the kinds the listing
// flags `ls_flags` ask for (OS_LS_XATTR, OS_LS_PRIV_XATTR, OS_LS_ACL; lines
// "name\tkind\tsize\n"; empty when it has none or does not exist locally).
// 0, or -1 (the reason in h->err, not recorded): a remote side that does
// not exist, or whose server does not list attributes (VERR_NOT_SUPPORTED).
int vbfile_xattr_info(vbfile* h, const char* path, uint32_t ls_flags, std::string* list);
// Creates the directory `path` with its missing parents. 0, or -1
// (recorded).
int vbfile_mkdirs(vbfile* h, const char* path);

// Block hashing of the open file: starts a hash state with `param` (the
// file and the pool are filled in here), hashes [off, off + len), and reads
// the per-block digest lists or the state text. 0 / length, or -1
// (recorded).
int vbfile_hash_init(vbfile* h, file_hash_param param);
int vbfile_hash_block(vbfile* h, int64_t off, uint32_t len);
// Asks for the calculations of [off, off + len) in ranges of `chunk` bytes
// all at once on a remote handle, so that the vbfile_hash_block calls that
// follow, range by range, find their answers (nothing to do locally).
void vbfile_hash_ahead(vbfile* h, int64_t off, int64_t len, uint32_t chunk);
int vbfile_hash_records(vbfile* h, char* buf, size_t len);
int vbfile_hash_state(vbfile* h, char* buf, size_t len);

// A block exchange with the remote side (VOZO_CODE_BLOCK_X1); a local side
// has nothing to exchange and succeeds with 0 bytes of reply.
int vbfile_block_exchange(vbfile* h, const void* in, size_t in_len, void* out, size_t out_len);

// Closes the hash state and the open file; with `attr`, applies the
// metadata to the file's path ("set_lstat[%s] err: " when that fails, -1).
// 0 otherwise (also when no file is open). An open temporary is removed.
int vbfile_close(vbfile* h, const os_stat_attr* attr);
// Closes the open file and, when it is a temporary, gives it the old file's
// user extended attributes and `attr` and renames it over the old file;
// an in-place file only gets `attr`. 0 when the file is in place (metadata
// that cannot be applied is only logged, "set_lstat[%s] err: "); -1 when
// the close or the rename failed (recorded; the temporary is removed).
int vbfile_commit(vbfile* h, const os_stat_attr& attr);

// True when the connection of a remote handle broke while a file was open
// and a new one was made: the file is closed, every later operation on it
// fails without recording anything, and its transfer is to start again
// from its open (nothing it did may be counted, as done or as failed).
// Cleared by the next open.
bool vbfile_lost(const vbfile* h);

// Makes a blocked remote call return; nothing for a local handle.
void vbfile_interrupt(vbfile* h);

// Stops the pool, closes what is open and frees the handle (null ignored).
void vbfile_exit(vbfile* h);
