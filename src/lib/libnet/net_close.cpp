// Release of a net_conn and the small accessors of the handle.
#include <sys/socket.h>
#include <unistd.h>

#include "libnet/net_conn.h"
#include "libnet/ssl_io.h"

// Releases what a net_conn holds according to its type and leaves the handle ready for another
// use. The destructor and net_sock_attach both go through net_close, which may run twice because
// released members are reset.
net_conn::~net_conn() { net_close(this); }

void net_reset_flags(net_conn* c) {
  c->closed = 0;
  c->cancel.store(0);
}

int net_close(net_conn* c) {
  net_reset_flags(c);
  switch (c->type) {
    case NET_TCP_TYPE:
    case NET_SOCK_TYPE:
      // TLS goes first because its close-notify still needs the open socket.
      if (c->tls != nullptr) ssl_conn_close(c);  // close-notify, then free
      if (c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
      }
      return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return 0;
    case NET_MEM_TYPE:
      c->mem.reset();
      return 0;
    default:
      return -1;
  }
}

void net_set_io_procs(net_conn* c, net_io_proc rd, net_io_proc wr) {
  c->read_proc = rd;
  c->write_proc = wr;
}

const char* net_err_str(net_conn* c) { return errp_str(&c->err); }

void net_sock_attach(net_conn* c, int fd, int32_t timeout_ms) {
  // Runs under the old type, so that the matching resource is freed before type and fd are
  // overwritten.
  net_close(c);
  c->type = NET_SOCK_TYPE;
  c->fd = fd;
  c->timeout_ms = timeout_ms;
}
