// Batches on the server: open a batch executor with the batch parameters
// (10130), post one of the batch commands 1, 2, 3, 4, 5, 8, 9 on a
// directory with its list (10133..10141), read its results (10132), close
// (10131). Commands 6 and 7 have no remote form.
//
// Results: 0 or a count; -1 with the context's error filled. One thread at
// a time, like the context.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "libqvsd/vozo_cli.h"

struct vozo_mfile_param {
  int32_t max_mfile_size = 0;
  int32_t timeout = 0;  // milliseconds a results read may wait on the server
  int32_t del_flag = 0;
  uint32_t uid = 0, gid = 0, file_mode = 0, dir_mode = 0;
};

int vozo_cli_mfile_open(vozo_cli* c, const vozo_mfile_param& p);
int vozo_cli_mfile_close(vozo_cli* c);
// Posts batch command `cmd` (MFILE_* of librdir/mfile.h) on `dir` (may be
// empty) with `list`. Commands 6 and 7 fail with VERR_NOT_SUPPORTED
// without a request.
int vozo_cli_mfile_call(vozo_cli* c, int cmd, std::string_view dir, std::string_view list);
// Reads results into `buf` (at most `len` bytes): the count, 0 when none
// arrived within the server's wait, or -1.
int vozo_cli_mfile_results(vozo_cli* c, char* buf, uint32_t len);

// The same exchanges without waiting: a command posted (its
// acknowledgement) and a results request for at most `olen` bytes go out,
// and vozo_cli_mfile_next reads their answers later, oldest first, so that
// many are in flight together. The server runs them in request order: a
// results request is answered with the results that follow those already
// taken, a command's results never sharing an answer with the next one's.
// Status 0, or -1 with the context's error filled.
int vozo_cli_mfile_post(vozo_cli* c, int cmd, std::string_view dir, std::string_view list);
int vozo_cli_mfile_ask(vozo_cli* c, uint32_t olen);
// True when a post of a list of `list_len` bytes, or a results request for
// `olen` bytes, may join what is in flight (vozo_cli_may_send).
bool vozo_cli_mfile_may_post(const vozo_cli* c, size_t dir_len, size_t list_len);
bool vozo_cli_mfile_may_ask(const vozo_cli* c, uint32_t olen);
// The results requests in flight.
size_t vozo_cli_mfile_asked(const vozo_cli* c);
// Reads the oldest answer in flight, which must be a post's or a results
// request's: *results tells which, and a results answer's bytes are in
// *reply (valid until the next exchange). 0, or -1 (a refused post, a
// failed results read, a transport failure).
int vozo_cli_mfile_next(vozo_cli* c, bool* results, std::string_view* reply);
