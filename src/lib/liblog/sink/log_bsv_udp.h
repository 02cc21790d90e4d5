// The bsvlog sender: sends bsv packets over UDP to a collector. The socket
// is opened by a short-lived thread "bsvnet", so configuring never waits for
// name resolution; while it runs the first packet is kept and sent when the
// socket is ready, others are dropped.
//
// Threads: send and the setters run under the logging lock; the opener
// thread shares only the socket and the pending packet, behind the
// sender's own mutex, which it never holds while logging. The destructor
// joins the thread and closes the socket.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "liblog/sink/bsv_net.h"

class log_bsv_udp {
 public:
  log_bsv_udp() = default;
  log_bsv_udp(const log_bsv_udp&) = delete;
  log_bsv_udp& operator=(const log_bsv_udp&) = delete;
  ~log_bsv_udp();

  // The 16-byte key of "udps" as 32 hexadecimal digits; -1 for another text.
  int set_key(const char* hex);
  // Sends one packet (or keeps it while the socket is being opened).
  void send(const uint8_t* pkt, size_t len);
  bool registered() const { return registered_; }
  // The key to encipher with, null for plain "udp".
  const bsv_key* cipher_key() const { return encipher_ ? &*key_ : nullptr; }

  friend int log_bsv_udp_open(log_bsv_udp* s, const char* url);

 private:
  void close();
  void opener(std::string host, std::string port);

  std::string url_;
  bool registered_ = false;
  bool encipher_ = false;
  std::optional<bsv_key> key_;
  std::thread thread_;
  std::mutex mu_;
  int fd_ = -1;                  // guarded by mu_
  bool opening_ = false;         // guarded by mu_: the opener thread runs
  std::vector<uint8_t> pending_; // guarded by mu_
};

// Parses `url` ("udp://host[:port]", default port 514; "udps://..." needs
// the key), registers the sender and starts the opener. 0 or -1.
int log_bsv_udp_open(log_bsv_udp* s, const char* url);
