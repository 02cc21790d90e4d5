// Batches towards a side's batched-operation handle (`vmfile`): opening the
// handle, sending a batch text in pieces of whole lines, and collecting the
// results of the lines that were sent.
//
// A batch text is a run of lines, each ended by "\n". It is sent as pieces:
// the longest run of whole lines that fits into the engine's line buffer of
// `bs` bytes (with its terminating NUL), without the run's final newline.
// Results are read back into the same buffer. Every piece sent gets its
// results collected, even when a later piece could not be sent, so no
// result is ever left behind for the next batch on the same handle.
//
// Threads: the command-queue thread (the line buffer is the context's).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "librdir/mfile_opt.h"

struct libcdir_ctx;
struct cdir_side;
struct vmfile;

// Opens the batch handle of `side` with the run's batch parameters, its
// buffer enlarged to hold a whole small file plus its record header (the
// read batch of a small file of exactly half `bs`). Null on failure.
vmfile* cdir_mfile_open(libcdir_ctx* ctx, cdir_side* side, const mfile_opt& opt);

// Appends `line` and its "\n" to `text` when it fits into one piece. False
// (nothing appended) for a line longer than a piece can carry.
bool cdir_batch_add_line(const libcdir_ctx* ctx, std::string* text, std::string_view line);
// Ends the line written in place at the end of `text` from `start` on: adds
// its "\n" when it fits into one piece, else removes it and returns false.
bool cdir_batch_end_line(const libcdir_ctx* ctx, std::string* text, size_t start);

// The piece of `text` that starts at `pos`: the longest run of whole lines
// whose text without its final newline fits `cap` bytes. Returns the end
// of the run (the index of that newline, or the text's end) and the number
// of its lines in *lines (0 when not even the first line fits).
size_t cdir_batch_piece(const std::string& text, size_t pos, size_t cap, size_t* lines);

// Posts `text` (non-empty, every line fitting a piece) with batch command
// `cmd` on directory `dir`. *lines_sent receives the number of lines of the
// pieces that were posted. 0, or the failure of a post or -1 when the run
// stopped between pieces.
int cdir_batch_post(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                    size_t* lines_sent);
// The same, and when the connection is made anew meanwhile (pieces and
// outstanding batches lost with the old one), the batches outstanding on
// `h` and then `text` are posted again (cdir_batch_pending.h).
int cdir_batch_send(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                    size_t* lines_sent);

// Reads result chunks of the batch in hand under the operation name `label`
// (at most `max_read` bytes at a time; an outstanding batch on the same
// handle is collected first, cdir_batch_pending.h) and hands each to `take`, until
// `take` answers true (all results are in). 0, or the negative result of
// the read (which gives up, recording -40 and so stopping the run, after
// max_read_timeout milliseconds without any result).
int cdir_batch_collect(libcdir_ctx* ctx, vmfile* h, const std::string& label, uint32_t max_read,
                       const std::function<bool(const char* data, size_t len)>& take);
// The same for a batch whose results are the next on `h` (the oldest
// outstanding one): nothing is collected before it.
int cdir_batch_collect_own(libcdir_ctx* ctx, vmfile* h, const std::string& label, uint32_t max_read,
                           const std::function<bool(const char* data, size_t len)>& take);

// Sends `text` and collects one decimal code per line sent (results
// "%d\t", each chunk stripped of trailing tabs and split at tabs), calling
// `on_code(index, code)` for each in line order; results a reconnect lost
// are asked for again by posting the lines without one again. 0, or the
// first failure.
int cdir_batch_run_codes(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                         const std::string& label, uint32_t max_read,
                         const std::function<void(size_t index, int code)>& on_code);
// Sends `text` and leaves its codes outstanding (cdir_batch_pending.h):
// `on_code` runs for each when they are collected, so it owns what it
// uses. A batch sent only in part is collected at once. 0, or the first
// failure.
int cdir_batch_post_codes(libcdir_ctx* ctx, vmfile* h, int cmd, const std::string& dir, const std::string& text,
                          const std::string& label, std::function<void(size_t index, int code)> on_code);
