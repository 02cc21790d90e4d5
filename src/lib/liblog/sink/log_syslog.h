// The syslog client: sends each log line to a syslog server over UDP
// ("udp://host[:port]", any scheme but "tcp") or TCP ("tcp://host[:port]");
// without a port the service "syslog" (UDP) or "syslog-conn" (TCP) is used.
// The socket is opened by the first line after configuring and reopened
// once after a failed send.
//
// Threads: runs under the logging lock. The destructor closes the socket.
#pragma once
#include <cstdint>
#include <string>

#include "liblog/log2_sink.h"

struct log_syslog {
  log_syslog() = default;
  log_syslog(const log_syslog&) = delete;
  log_syslog& operator=(const log_syslog&) = delete;
  ~log_syslog();

  std::string url;
  std::string host;
  int port = 0;       // 0: the service name
  int transport = 0;  // SINK_DGRAM or SINK_STREAM
  int fd = -1;
  int state = 0;      // 0 off, 1 configured, 2 opened
};

// Configures the client from `url`; 0 or -1 (a `dbg` line).
int log_net_open(log_syslog* s, const char* url);
// Sends one composed line.
void syslog_write(log_syslog* s, const log2_sink_line& l);
// The message sent for a line: "<%d>%.15s %.32s %.64s%s: %.800s".
std::string syslog_message(const log2_sink_line& l, const std::string& host);
