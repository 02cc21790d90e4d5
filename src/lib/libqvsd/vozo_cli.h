// The client context: one authenticated connection to a vozo daemon, with
// the exchange state, the negotiated codec and block size, the server's
// version and feature flags, and the last error.
//
// A context is used by one thread at a time; only vozo_cli_abort may be
// called from another thread. The creator frees it with vozo_cli_exit.
// The context keeps the URL and the credentials for reconnecting; none of
// them is ever logged.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "libnet/net_conn.h"
#include "libnet/net_open.h"
#include "libpack/zcomp.h"
#include "libpal/err/verr.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_frame.h"

struct vozo_file;
struct vozo_dir;

// The block size shared by the client contexts a run opens to one server:
// the first that needs it measures, the others take it (0: not yet).
struct vozo_bs_share {
  std::atomic<int> bs{0};
  std::atomic<int> rtt_us{0};
};

// A request sent whose answer has not been read yet. Answers come back in
// request order over the one stream, so the oldest entry is the next
// answer. A block read or write names its file and range.
struct vozo_inflight {
  // OTHER: its answer is read by the one waiting for it; DEFERRED: a
  // request nobody waits for, whose outcome goes to vozo_cli::deferred;
  // BATCH_POST, BATCH_RESULTS: a batch command posted and a results request
  // (vozo_cli_batch.h), read in order by the batch's collector.
  enum kind_t : uint8_t { OTHER, BLOCK_WRITE, READ_AHEAD, DEFERRED, BATCH_POST, BATCH_RESULTS } kind = OTHER;
  int cmd = 0;
  size_t req_bytes = 0;   // the request's size on the wire
  size_t answer_max = 0;  // the most its answer can carry
  vozo_file* file = nullptr;
  int64_t off = 0;
  int len = 0;
};

struct vozo_cli {
  vozo_cli();
  vozo_cli(const vozo_cli&) = delete;
  vozo_cli& operator=(const vozo_cli&) = delete;
  ~vozo_cli();  // frees the handles still open, without a request

  net_conn conn;
  vozo_chan chan;
  net_stop_ctl stop;
  blob_buf req;  // request builder, reused

  std::string url;  // as given (may hold the password: never log it)
  std::string host;
  uint16_t port = 0;
  int read_timeout_ms = 15000;
  int write_timeout_ms = 8000;
  int connect_timeout_ms = 6000;
  std::string user;
  std::string passwd;  // never log
  bool login_plain = false;  // the URL allows the first login scheme (login=plain)

  zcomp_ctx pack;  // codec; pack.name is the negotiated name
  int block_size = 0;  // 0 until measured: use vozo_cli_block_size
  std::shared_ptr<vozo_bs_share> bs_share;  // null, or shared with sibling contexts
  std::string lkey;  // login key of the second scheme; never log
  int32_t os_type = 0;

  std::string ver;       // server version text (31)
  std::string plat, arch;
  int bit = 0, order = 0, is_root = 0;
  std::string log_file;  // (4095)
  bool has_v153 = false, has_v164 = false, has_v182 = false, has_v185 = false;
  bool srv_windows = false;

  // Requests in flight, oldest first, and the sums of their sizes.
  std::deque<vozo_inflight> inflight;
  size_t inflight_req_bytes = 0;
  size_t inflight_answer_bytes = 0;
  // Outcomes of DEFERRED requests, in request order, until their sender
  // takes them: the exchange status and the error it maps to.
  struct deferred_result {
    int status = 0;
    errp err;
  };
  std::deque<deferred_result> deferred;
  int rtt_us = 0;  // the measured round trip (0: not known)
  // The rate block data comes back at: bytes answered since flow_t0_us
  // (the last at flow_last_us), and the last sample (0: none yet).
  int64_t flow_t0_us = 0;
  int64_t flow_last_us = 0;
  int64_t flow_bytes = 0;
  int64_t rate_bps = 0;

  int32_t last_error = 0;
  std::string last_error_str;
  errp err;  // the last failure of any call

  // File and directory handles opened on this context (vozo_cli_file.h,
  // vozo_cli_dir.h); a close removes its handle from the list.
  std::vector<std::unique_ptr<vozo_file>> files;
  std::vector<std::unique_ptr<vozo_dir>> dirs;
};

// One-time library initialisation; safe to call repeatedly.
void vozo_cli_init();

// Connects to the daemon named by `url` and, with `login`, logs in; then
// selects the codec and reads the server information. The block size is
// measured when first needed (vozo_cli_block_size). `opts` may be null.
// The context, or null with `e` filled.
std::unique_ptr<vozo_cli> vozo_cli_connect3_imp(const char* url, const sock_cli_opts* opts, bool login, errp* e);
std::unique_ptr<vozo_cli> vozo_cli_connect(const char* url, errp* e);
// With login, sharing the block size with the other contexts of `share`
// (null: none): a further connection of a run to a server that another one
// measured moments ago skips the three no-op requests and their pauses.
std::unique_ptr<vozo_cli> vozo_cli_connect_bs(const char* url, std::shared_ptr<vozo_bs_share> share, errp* e);
std::unique_ptr<vozo_cli> vozo_cli_connect_nologin(const char* url, errp* e);

// The bytes a read or write request moves at most, from the round trip
// the connect measured on its codec exchange (net_rtt_block_size; a context
// with no such measurement times one no-op request), given to the share,
// logged "net_measure_rtt_bs=%d rtt_ms=%0.2f\n". A context of a share that
// knows the size takes it. -1 with the status recorded when the no-op
// failed.
int vozo_cli_block_size(vozo_cli* c);

// Sends the goodbye request when asked and still connected, then frees.
void vozo_cli_exit_imp(std::unique_ptr<vozo_cli> c, bool say_bye);
void vozo_cli_exit(std::unique_ptr<vozo_cli> c);

// Re-opens the connection from the stored URL and logs in again (codec and
// server information are kept). 0 or -1 with c->err filled.
int vozo_cli_reconnect(vozo_cli* c);

// Makes a read or write in progress fail at once (-70). Any thread.
void vozo_cli_abort(vozo_cli* c);

// The server-version gate: 0 when the server is at least `min`, else -1
// with -12 and the upgrade text in c->err (`code` replaces -12 when given).
int vozo_cli_need_ver(vozo_cli* c, const char* min, int32_t code = VERR_NOT_IMPLEMENTED);
bool vozo_cli_has_v182(const vozo_cli* c);
// The server's log file path (servers from 1.8.2).
int vozo_cli_log_path(vozo_cli* c, std::string* out);

// Maps an exchange status onto c->err (code and text).
void vozo_cli_set_last_error(vozo_cli* c, int status);
