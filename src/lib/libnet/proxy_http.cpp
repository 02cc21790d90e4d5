// HTTP CONNECT through a proxy, with Basic authentication when a user is
// set. The reply header is read byte by byte so that nothing of the tunnel
// behind it is consumed.
#include <cstring>
#include <string>

#include "libnet/proxy_connect.h"
#include "liblog/log2.h"
#include "libpal/string/str_base64.h"

namespace {

constexpr const char* kTag = "net";
constexpr const char* kAuthHdr = "Proxy-Authorization: Basic ";

// "host:port", an IPv6 literal in brackets.
std::string authority(const char* host, uint16_t port) {
  const char* first = strchr(host, ':');
  const bool v6 = first != nullptr && strchr(first + 1, ':') != nullptr;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  return out.append(":").append(std::to_string(port));
}

// Status line bytes for a log line: what is not printable becomes '.'.
std::string printable(const char* p, size_t n) {
  std::string s(p, n);
  for (char& ch : s)
    if (ch < 0x20 || ch > 0x7e) ch = '.';
  return s;
}

// Reads the rest of the reply header up to the empty line that ends it.
int read_header_end(net_conn* c, errp* e) {
  bool line_start = false;  // the last byte ended a line
  bool cr_at_start = false;  // a CR came right after a line end
  for (size_t n = 0;; ++n) {
    if (n >= PROXY_HTTP_HDR_MAX) {
      ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy reply header longer than %zu bytes", PROXY_HTTP_HDR_MAX);
      return -1;
    }
    char ch = 0;
    if (net_read(c, &ch, 1) != 1) {
      ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy read return error");
      return -1;
    }
    if (line_start && ch == '\n') return 0;
    if (line_start && ch == '\r' && !cr_at_start) {
      cr_at_start = true;
      continue;
    }
    line_start = ch == '\n';
    cr_at_start = false;
  }
}

}  // namespace

int proxy_http_init(net_conn* c, const char* host, uint16_t port, const net_proxy_opts* p, errp* e) {
  LOG2(LOG2_VERB, kTag, "==>\n");
  const std::string dest = authority(host, port);
  std::string req = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n";
  std::string shown = req;
  if (!p->user.empty()) {
    const std::string cred = p->user + ":" + p->passwd;
    std::string b64(PL_BASE64_ENCODE_LEN(cred.size()), '\0');
    const int n = str_base64_encode(cred.data(), cred.size(), b64.data(), b64.size());
    b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
    req += kAuthHdr + b64 + "\r\n";
    shown += std::string(kAuthHdr) + "***\r\n";
  }
  req += "\r\n";
  shown += "\r\n";
  if (req.size() > PROXY_HTTP_REQ_MAX) {
    ERRP_SET(e, VERR_BUFFER_OVERFLOW, "proxy request longer than %zu bytes", PROXY_HTTP_REQ_MAX);
    return -1;
  }
  LOG2(LOG2_VERB, kTag, "[%s]", shown.c_str());
  if (net_write(c, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) {
    ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  char st[12];
  const int r = net_read(c, st, sizeof st);
  LOG2(LOG2_VERB, kTag, "ret=%d\n", r);
  if (r != static_cast<int>(sizeof st)) {
    LOG2(LOG2_DBG, kTag, "net_read ret=%d !=12 error\n", r);
    ERRP_SET(e, VERR_GENERAL_FAILURE, "proxy recv len error");
    return -1;
  }
  if (st[9] != '2') {
    LOG2(LOG2_DBG, kTag, "net_read [%s] buf[9]=%c !=2 error\n", printable(st, 11).c_str(),
         printable(st + 9, 1)[0]);
    ERRP_SET(e, VERR_GENERAL_FAILURE, st[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    return -1;
  }
  LOG2(LOG2_VERB, kTag, "read last...\n");
  if (read_header_end(c, e) != 0) return -1;
  LOG2(LOG2_DBG, kTag, "proxy init ok!!\n");
  return 0;
}
