// Comparison of a source directory with its destination: why an entry is
// transferred (status byte and reason log), the `file_ops` trace that also
// implements the dry run, the directory pairing that deletes what the source
// lacks and creates the directories it lacks, and the file selection of
// CMD_FILES in copy and sync modes.
//
// Threads: everything runs on the command-queue thread (the entry
// comparison also on the single-file thread, while no walk exists).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "librdir/stat_mstat.h"

struct libcdir_ctx;
struct rdir_stat;

// Status byte (low byte of mstat_item::flags): why an entry is touched.
enum : uint8_t {
  CDIR_ST_NONE = 0,
  CDIR_ST_NEW = 1,
  CDIR_ST_DELETE = 2,
  CDIR_ST_TYPE = 3,
  CDIR_ST_LINK = 4,
  CDIR_ST_SIZE = 5,
  CDIR_ST_TIME = 6,
  CDIR_ST_HARDLINK = 7,
  CDIR_ST_META = 8,   // only mode, owner or group differ (cdir_sync_meta.h)
  CDIR_ST_XATTR = 9,  // an attribute's value differs at equal length (cdir_sync_detail.h)
  CDIR_ST_CONTENT = 10,  // a file's bytes differ at equal size and time (content modes, cdir_sync_detail.h)
};

// Operation codes of the `file_ops` trace.
enum : int {
  CDIR_OP_TRANSFER = 0,
  CDIR_OP_MKDIR = 1,
  CDIR_OP_HARDLINK = 2,  // link a name to the first path of its file (always "H")
  CDIR_OP_DEL_FILE = 3,
  CDIR_OP_DEL_DIR = 4,
  CDIR_OP_META = 5,  // apply mode, owner and group only
};

// A file chosen for transfer: its source item, in the directory's listing
// (which outlives the transfer; a huge directory holds no second copy of
// its items), and the size of its destination namesake (0 when there is
// none), which decides between a full copy and the block-level repair.
struct cdir_sel {
  mstat_item* item = nullptr;
  int64_t dst_size = 0;
  bool stream = false;  // a stream or attribute of a file (transferred after the files)
};

// The engine's mark on a source item selected for transfer (next to the
// listing's MSTAT_F_* bits): its destination namesake shares its file with
// further names, so the new content must not be written into that file.
inline constexpr uint16_t CDIR_F_DST_SHARED = 0x4000;
// The engine's mark on a source item transferred only as a step of another
// entry's change (a file written apart from its other names before an
// attribute changes, the attributes set again on it): the file_ops trace
// leaves it out, as the change it serves is traced. What a destination
// file shares is only known as its listing is read, after this run's
// earlier changes, which a dry run cannot make: the trace shows the same
// either way.
inline constexpr uint16_t CDIR_F_UNTRACED = 0x8000;

uint8_t cdir_item_status(const mstat_item& item);
void cdir_item_set_status(mstat_item* item, uint8_t status);

// The trace letter of a status: "+", "-", "P", "K", "L", "T", "H", "M", "X" or "?".
const char* cdir_status_letter(uint8_t status);

// Logs one reason line at level 7 (always, whatever the trace bits).
void cdir_sync_file_reason(libcdir_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The entry comparison of `src` against its destination namesake `dst`:
// 1 transfer, 0 keep. Stores the destination size in *dst_size and the
// status in both items. `path` is the source path for the reason lines.
// By sub-mode: size and date compare type, link text, size and a
// modification time 3 seconds or more apart; copy_newer transfers when the
// source is 3 seconds or more newer; copy_no_overwrite keeps every existing
// entry; the other sub-modes transfer every file.
int cdir_file_differs(libcdir_ctx* ctx, const char* path, mstat_item* src, mstat_item* dst,
                      int64_t* dst_size);

// The `file_ops` trace of one operation on `item`: prints "%s %s%s\n" on
// standard output when the trace bit is set; empty paths are built from the
// record's directories. True when the operation is to be performed (not a
// dry run). `rec` may be null when both paths are given.
bool cdir_trace_file_ops(libcdir_ctx* ctx, const rdir_stat* rec, mstat_item* item, int op,
                         const std::string& src_path, const std::string& dst_path);

// CMD_DIR_PAIR: in sync modes deletes the destination subdirectories and
// files the source lacks; then creates the source subdirectories the
// destination lacks, and gives existing ones a differing mode or owner
// (cdir_sync_meta.h); a remote destination gets all of it as one pairing
// batch. A copy never deletes.
void cdir_dir_pair(libcdir_ctx* ctx, const char* text, rdir_stat* rec);

// CMD_FILES in copy and sync modes: selects the files to transfer, transfers
// them by direction and makes the directory's hard links. 0, or the failure.
int sync_mode_file_list(libcdir_ctx* ctx, rdir_stat* rec);

// The command-table form of sync_mode_file_list.
void cdir_cmd_files(libcdir_ctx* ctx, const char* text, rdir_stat* rec);
