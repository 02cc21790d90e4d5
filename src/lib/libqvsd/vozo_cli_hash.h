// Block hashing of a file open on the server, with the daemon's own hasher:
// start (10103) with the parameters the local block hasher takes, hash one
// range (10104), fetch the per-block digest records (10105) and the final
// state text (10113), in the text forms of the local hasher so that the
// engine compares both sides' output directly. Also the two block exchanges
// of the big-file adapter (10114, 10115), passed through.
//
// What each call gives, so that a remote side repairs blocks exactly like a
// local one (libcdir/endpoint_bfile.h: vbfile_hash_init, vbfile_hash_block,
// vbfile_hash_records, vbfile_hash_state):
// - start: `p1` is the hasher's block count per range (file_hash_param
//   block_count; 0: sized by the first range), `p2` its block size in bytes,
//   `flag` its parallel switch (0 or 1), `names` the algorithm names
//   (file_hash_flags: comma-separated; "|" as file_hash_flags_text writes
//   them is read too). A new start replaces the file's earlier hash state.
//   Nothing is answered.
// - hash a range: the answer is the per-block digest list text of that range
//   (what file_hash_get_records gives after a local file_hash_cal) when it
//   fits into `olen` bytes with its terminating zero; the list is then
//   consumed. Otherwise (an `olen` of 0 asks for this) the answer is empty
//   and the list waits for the records call. One round trip per range.
// - records: the list text of the last range, refused when it holds more
//   than `count` digests per algorithm (0: no count limit) or does not fit
//   into `olen`; then it is kept.
// - final: the state text of every algorithm (file_hash_get_ctx).
// A failed range answers the hasher's code and message (-110 "Reached the
// end of the file.", a read error, -40 after the daemon's time-out), and
// the state stays usable, as locally. The daemon refuses block sizes above
// 4 MiB and ranges above 64 MiB (16 MiB without the parallel switch).
//
// Results: 0 or a reply length; -1 with the context's error filled.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "libqvsd/vozo_cli_file.h"

// `p1`, `p2` and `flag` are the block hasher's two numeric parameters and
// its one-byte flag; `names` the hash name list. Gates: server 1.5.9, and
// 1.6.3 when p1 > 1023.
int vozo_cli_hash_init(vozo_file* f, uint32_t p1, uint32_t p2, uint32_t flag, const std::string& names);
// Hashes [off, off + len); the reply (possibly empty) goes to *out.
int vozo_cli_hash_block(vozo_file* f, int64_t off, uint32_t len, std::string* out, int olen);
// Hashes several ranges with their requests in flight together: one round
// trip for all. out[i] gets range i's status and its reply (possibly
// empty: a server that sends no list with the answer); the ranges past
// the count returned were not asked (status -1).
struct vozo_hash_range {
  int64_t off = 0;
  uint32_t len = 0;
};
struct vozo_hash_reply {
  int status = -1;  // exchange status; -1: not asked
  std::string list;
};
int vozo_cli_hash_ranges(vozo_file* f, const std::vector<vozo_hash_range>& ranges, std::vector<vozo_hash_reply>* out,
                         int olen);
// Fetches up to `count` digest records.
int vozo_cli_hash_records(vozo_file* f, uint32_t count, std::string* out, int olen);
// The final result (server 1.6.8).
int vozo_cli_hash_get2(vozo_file* f, std::string* out, int olen);
// Block exchanges: `code` is VOZO_CODE_BLOCK_X1 or _X2; the reply count.
int vozo_cli_block_exchange(vozo_file* f, int code, const void* in, size_t in_len, void* out, size_t out_len);
