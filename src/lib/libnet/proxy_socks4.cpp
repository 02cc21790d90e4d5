// SOCKS4 CONNECT, and SOCKS4A (the proxy resolves the name) for a
// destination that resolves to 255.255.255.255.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libnet/proxy_connect.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "net";
constexpr uint8_t kGranted = 90;

// The IPv4 address of `host` in host order; -1 with `e` filled when it does
// not resolve or is IPv6.
int64_t resolve_v4(const char* host, errp* e) {
  if (strchr(host, ':') != nullptr) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, freeaddrinfo);
  if (res->ai_family != AF_INET) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  return ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
}

void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

int proxy_sock4_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e) {
  LOG2(LOG2_VERB, kTag, "==>\n");
  int64_t addr = resolve_v4(host, e);
  if (addr < 0) return -1;
  LOG2(LOG2_VERB, kTag, "hostaddr=%x\n", static_cast<unsigned>(addr));
  const bool socks4a = addr == 0xffffffff;
  if (socks4a) {
    LOG2(LOG2_VERB, kTag, "use socks4a\n");
    addr = 1;  // 0.0.0.1: the name follows the user
  }
  std::vector<uint8_t> req{4, 1};
  put_be(req, port, 2);
  put_be(req, static_cast<uint64_t>(addr), 4);
  req.insert(req.end(), p->user.begin(), p->user.end());
  req.push_back(0);
  if (socks4a) {
    req.insert(req.end(), host, host + strlen(host));
    req.push_back(0);
  }
  if (net_write(c, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  uint8_t rep[8];
  const int r = net_read(c, rep, sizeof rep);
  if (r != static_cast<int>(sizeof rep) || rep[0] != 0 || rep[1] != kGranted) {
    LOG2(LOG2_DBG, kTag, "ret=%d error\n", r);
    ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}
