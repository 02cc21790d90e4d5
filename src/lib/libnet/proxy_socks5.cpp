// SOCKS5 CONNECT with the username/password sub-negotiation. Fields that
// travel with a one-byte length are checked before anything is sent.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnet/proxy_connect.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "net";
constexpr uint8_t kVer = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kNoMethod = 255;
enum : uint8_t { kAtypV4 = 1, kAtypName = 3, kAtypV6 = 4 };

const char* reply_text(int code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure!";
    case 2:
      return "Connection not allowed by ruleset!";
    case 3:
      return "Network unreachable!";
    case 4:
      return "Host unreachable!";
    case 5:
      return "Connection refused!";
    case 6:
      return "TTL (packet time to live) expired!";
    case 7:
      return "SOCKS Command not supported!";
    case 8:
      return "Address type not supported!";
    default:
      return nullptr;
  }
}

bool send_all(net_conn* c, const std::vector<uint8_t>& b, errp* e) {
  if (net_write(c, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size())) return true;
  ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy send error");
  return false;
}

// One-byte-length fields longer than a byte can say are refused, never cut.
int check_lengths(const char* host, const net_proxy_opts* p, errp* e) {
  if (p->user.size() > PROXY_SOCKS5_FIELD_MAX || p->passwd.size() > PROXY_SOCKS5_FIELD_MAX) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy user name or password longer than %zu bytes",
             PROXY_SOCKS5_FIELD_MAX);
    return -1;
  }
  if (strlen(host) > PROXY_SOCKS5_FIELD_MAX) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "proxy destination host name longer than %zu bytes",
             PROXY_SOCKS5_FIELD_MAX);
    return -1;
  }
  return 0;
}

int greet(net_conn* c, const net_proxy_opts* p, errp* e) {
  const bool auth = !p->user.empty();
  std::vector<uint8_t> g = auth ? std::vector<uint8_t>{kVer, 2, kNoAuth, kUserPass}
                                : std::vector<uint8_t>{kVer, 1, kNoAuth};
  if (!send_all(c, g, e)) return -1;
  uint8_t b[2] = {0, 0};
  const int r = net_read(c, b, 2);
  uint8_t method = b[1];
  if (!auth && method != kNoAuth) method = kNoMethod;
  if (r != 2 || b[0] != kVer || method == kNoMethod) {
    LOG2(LOG2_DBG, kTag, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, b[0], b[1]);
    ERRP_SET(e, VERR_INVALID_PARAMETER, "Proxy read return error");
    return -1;
  }
  if (method != kUserPass) return 0;
  std::vector<uint8_t> sub{1, static_cast<uint8_t>(p->user.size())};
  sub.insert(sub.end(), p->user.begin(), p->user.end());
  sub.push_back(static_cast<uint8_t>(p->passwd.size()));
  sub.insert(sub.end(), p->passwd.begin(), p->passwd.end());
  const bool sent = send_all(c, sub, e);
  std::fill(sub.begin(), sub.end(), 0);
  if (!sent) return -1;
  uint8_t st[2] = {0, 0xff};
  if (net_read(c, st, 2) != 2 || st[1] != 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "Proxy password or user name error");
    return -1;
  }
  return 0;
}

// The CONNECT request; a host name is at most 255 bytes (check_lengths).
std::vector<uint8_t> connect_request(const char* host, uint16_t port) {
  uint8_t addr[16];
  const uint8_t* dest = addr;
  size_t dest_len = 0;
  uint8_t atyp = kAtypName;
  if (inet_pton(AF_INET, host, addr) == 1) {
    atyp = kAtypV4;
    dest_len = 4;
  } else if (inet_pton(AF_INET6, host, addr) == 1) {
    atyp = kAtypV6;
    dest_len = 16;
  } else {
    dest = reinterpret_cast<const uint8_t*>(host);
    dest_len = strlen(host);
  }
  std::vector<uint8_t> req(4 + (atyp == kAtypName ? 1 : 0) + dest_len + 2);
  size_t at = 0;
  for (uint8_t b : {kVer, uint8_t{1}, uint8_t{0}, atyp}) req[at++] = b;
  if (atyp == kAtypName) req[at++] = static_cast<uint8_t>(dest_len);
  std::memcpy(req.data() + at, dest, dest_len);
  at += dest_len;
  req[at++] = static_cast<uint8_t>(port >> 8);
  req[at] = static_cast<uint8_t>(port);
  return req;
}

// Reads and drops the bound address that ends a successful reply.
int skip_bound_addr(net_conn* c, uint8_t atyp, errp* e) {
  int len = -1;
  if (atyp == kAtypV4) len = 4 + 2;
  if (atyp == kAtypV6) len = 16 + 2;
  if (atyp == kAtypName) {
    uint8_t n = 0;
    if (net_read(c, &n, 1) == 1) len = n + 2;
  }
  uint8_t buf[258];
  if (len < 0 || net_read(c, buf, len) != len) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}

}  // namespace

int proxy_sock5_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e) {
  LOG2(LOG2_VERB, kTag, "=>\n");
  if (check_lengths(host, p, e) != 0 || greet(c, p, e) != 0) return -1;
  if (!send_all(c, connect_request(host, port), e)) return -1;
  uint8_t rep[4] = {0, 0, 0, 0};
  const int r = net_read(c, rep, 4);
  if (r != 4 || rep[0] != kVer || rep[1] != 0) {
    // The reply code names the failure even with a wrong version byte.
    const char* text = reply_text(rep[1]);
    if (text != nullptr)
      ERRP_SET(e, VERR_GENERAL_FAILURE, "%s", text);
    else
      ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy unkown error: %d", rep[1]);
    return -1;
  }
  return skip_bound_addr(c, rep[3], e);
}
