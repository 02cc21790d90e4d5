// The bsvlog UDP sender.
#include "liblog/sink/log_bsv_udp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "liblog/sink/sink_socket.h"
#include "libnet/url.h"
#include "libpal/basic/thread_name.h"

namespace {

// Sends packets over a UDP socket that a helper thread connects. log_bsv_udp_open checks the URL,
// shuts down the previous sender, marks the socket as opening and starts the thread. The thread
// connects, then publishes the descriptor and flushes the pending packet under the mutex. Until
// then send only stores a packet; afterwards it writes to the socket directly.
constexpr size_t kPendingMax = 8192;
constexpr int kDefaultPort = 514;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

log_bsv_udp::~log_bsv_udp() { close(); }

int log_bsv_udp::set_key(const char* hex) {
  if (hex == nullptr || strlen(hex) != 32) return -1;
  // Digits are decoded into a local key, so a bad digit leaves the previous key in force. The pair
  // "1f" gives 1 << 4 | 15, which is 31.
  bsv_key k;
  for (size_t i = 0; i < k.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  key_ = k;
  return 0;
}

void log_bsv_udp::close() {
  // The join must come before the lock: the opener needs mu_ to finish, so joining while holding
  // it would deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  registered_ = false;
}

void log_bsv_udp::opener(std::string host, std::string port) {
  os_thread_name_set("bsvnet");
  // Connecting happens outside the lock, so a slow name lookup does not block send.
  int fd = sink_connect(host, port, SINK_DGRAM, false);
  {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (fd_ >= 0 && !pending_.empty()) ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
    pending_.clear();
    opening_ = false;
  }
  // Never through the log call: the closer may hold the log lock while it
  // joins this thread.
  if (fd < 0) log2_trace("bsvlog: cannot reach %s port %s\n", host.c_str(), port.c_str());
  os_thread_name_del();
}

void log_bsv_udp::send(const uint8_t* pkt, size_t len) {
  std::lock_guard lock(mu_);
  if (opening_) {
    if (pending_.empty() && len <= kPendingMax) pending_.assign(pkt, pkt + len);
    return;
  }
  // A full socket buffer must not stall the logging call, so the packet is given up instead.
  if (fd_ >= 0) ::send(fd_, pkt, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int log_bsv_udp_open(log_bsv_udp* s, const char* url) {
  url_info u;
  if (url == nullptr || url_parser(&u, url) != 0 || u.host.empty()) {
    LOG2(LOG2_DBG, "bsv", "url_parser%s failed\n", url_safe_hide_fmt(url ? url : "").c_str());
    return -1;
  }
  const bool encipher = u.protocol == "udps";
  if (encipher && !s->key_) {
    log2_trace("bsvlog: udps needs bsvlog_key (32 hex digits)\n");
    return -1;
  }
  // The URL and key checks come first, so a rejected URL leaves the running sender as it was.
  s->close();
  s->encipher_ = encipher;
  s->url_ = url;
  s->registered_ = true;
  {
    // The flag is set before the thread starts; set later, it could overwrite the opener's reset
    // and send would never reach the socket.
    std::lock_guard lock(s->mu_);
    s->opening_ = true;
  }
  s->thread_ = std::thread(&log_bsv_udp::opener, s, u.host, std::to_string(u.port != 0 ? u.port : kDefaultPort));
  return 0;
}
