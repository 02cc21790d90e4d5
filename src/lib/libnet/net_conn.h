// The connection handle `net_conn`: one bidirectional byte stream (a TCP
// socket, optionally with TLS, or the in-memory loopback) moved with
// `net_read`/`net_write`, which wait in short slices so that another thread
// can end a wait through the cancel flag or the caller's stop control.
//
// A handle is used by one thread at a time; any thread may set `cancel` or
// the stop control's flag. The caller owns the handle; `net_close` (also
// run by the destructor) releases what it holds.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "libpal/err/verr.h"

enum : int32_t {
  NET_TCP_TYPE = 0,       // TCP socket, optionally with TLS
  NET_SOCK_TYPE = 1,      // a socket accepted by a server; handled like 0
  NET_STDIO_TYPE = 2,     // not used by this program
  NET_PIPE_SRV_TYPE = 3,  // not used by this program
  NET_PIPE_CLI_TYPE = 4,  // not used by this program
  NET_SERIAL_TYPE = 5,    // not used by this program
  NET_MEM_TYPE = 6,       // in-memory loopback buffer
};

// Wait slices: how soon a waiting call notices a cancel or stop request.
inline constexpr int NET_READ_SLICE_MS = 300;
inline constexpr int NET_WRITE_SLICE_MS = 500;
inline constexpr int NET_CONNECT_SLICE_MS = 200;

// The caller's stop request: a flag and an optional test, called with the
// wait time in milliseconds, that answers true to stop. Owned by the caller.
struct net_stop_ctl {
  std::atomic<int32_t> stop{0};
  void* user = nullptr;
  bool (*test)(void* user, int wait_ms) = nullptr;
};
// True when `s` asks to stop (false for null).
bool net_stop_requested(net_stop_ctl* s, int wait_ms);

struct net_conn;
// Own read/write procedures (TLS): same contract as net_read/net_write.
using net_io_proc = int (*)(net_conn* c, void* buf, int len);

// The memory loopback: appended by writes, consumed by reads from `roff`.
struct net_mem_buf {
  std::vector<uint8_t> data;
  size_t used = 0;
  size_t roff = 0;
  bool reading = false;  // the last access was a read
};

struct net_conn {
  net_conn() = default;
  ~net_conn();
  net_conn(const net_conn&) = delete;
  net_conn& operator=(const net_conn&) = delete;

  int32_t type = NET_TCP_TYPE;
  int fd = -1;                       // socket of types 0 and 1
  std::unique_ptr<net_mem_buf> mem;  // buffer of type 6
  void* tls = nullptr;               // set while a TLS session is active (ssl_io.h)
  int32_t timeout_ms = 0;            // limit of one read or write; 0 = not set yet
  errp err;                          // last error of a read or write
  uint8_t closed = 0;                // the peer closed the connection (sticky)
  uint8_t quickack = 1;              // acknowledge at once after a read (cleared where refused)
  std::atomic<int32_t> cancel{0};    // set from another thread: waits fail with -70
  net_io_proc read_proc = nullptr;
  net_io_proc write_proc = nullptr;
  net_stop_ctl* stop = nullptr;  // caller's stop control, may be null
};

// Asks the kernel to acknowledge what was just read at once instead of
// waiting for the delayed-acknowledgement timer. Our exchanges are short
// request/answer turns; through a relay (a proxy) every turn would otherwise
// wait out the peer's delayed acknowledgement. Linux clears the setting by
// itself, so every read renews it; a socket that is not TCP refuses it once
// and is not asked again.
void net_ack_now(net_conn* c);

// Reads exactly `len` bytes unless the time-out passes or the peer closes
// (then the count so far), or fails with -1 (reason in c->err). The memory
// loopback answers what is buffered without waiting.
int net_read(net_conn* c, void* buf, int len);
// Writes `len` bytes; the count written (less on time-out or close) or -1.
int net_write(net_conn* c, const void* buf, int len);
// Without waiting: up to `len` bytes that have arrived, left in place for
// the next read. The count (0: nothing yet), or -1 when the stream has
// ended before `len` bytes.
int net_peek(net_conn* c, void* buf, int len);
// True when bytes are already buffered above the socket (TLS), so that a
// wait on the socket alone could miss them.
bool net_pending(net_conn* c);
// Releases the transport and clears the closed and cancel flags. 0, or -1
// for a type this program does not handle.
int net_close(net_conn* c);
// Clears the closed and cancel flags so the handle can be opened again.
void net_reset_flags(net_conn* c);
// Installs own read/write procedures (TLS).
void net_set_io_procs(net_conn* c, net_io_proc rd, net_io_proc wr);
// The text of the handle's last error.
const char* net_err_str(net_conn* c);
// Makes `c` an empty memory loopback.
void net_mem_open(net_conn* c);
// Makes `c` a handle over an already connected socket it now owns (type 1):
// the server side of a connection. `timeout_ms` limits each read and write.
void net_sock_attach(net_conn* c, int fd, int32_t timeout_ms);
