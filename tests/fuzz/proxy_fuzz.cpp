// The proxy handshakes on arbitrary replies: the entry point shared by the
// libFuzzer target and the corpus replay. The first byte picks the
// handshake (HTTP CONNECT, SOCKS4, SOCKS5) and whether credentials are
// set; the rest is what the fake proxy at the far end of a socketpair
// answers before it closes its side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "liblog/log2.h"
#include "libnet/proxy_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (log2_set_level(nullptr, LOG2_CRIT), true);  // refusals are expected
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  ++data;
  --size;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::thread proxy([&] {
    size_t off = 0;
    while (off < size) {
      const ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
  });
  net_proxy_opts p;
  if (pick & 4) {
    p.user = "user";
    p.passwd = "pass";
  }
  net_conn c;
  net_sock_attach(&c, sv[0], 1000);
  errp e;
  switch (pick % 3) {
    case 0:
      proxy_http_init(&c, "dst.example", 443, &p, &e);
      break;
    case 1:
      proxy_sock4_init(&c, "127.0.0.1", 443, &p, &e);
      break;
    default:
      proxy_sock5_init(&c, (pick & 8) ? "dst.example" : "127.0.0.1", 443, &p, &e);
      break;
  }
  net_close(&c);  // the writer sees the close and stops
  proxy.join();
  close(sv[1]);
  return 0;
}
