// The syslog sink.
#include "liblog/sink/log_syslog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "liblog/log_escape.h"
#include "liblog/sink/sink_socket.h"
#include "libnet/url.h"

namespace {

// Turns composed log lines into syslog messages and sends them over a socket that stays open
// between lines. Configuring only stores the target and sets state 1; the next write connects and
// sets state 2. A failed send leads to one new connection and one more try with the same message,
// after which the line is given up with a note on standard error.
constexpr size_t kMessageMax = 1536;
constexpr int kFacilityUser = 8;

const std::string& local_host() {
  static const std::string name = [] {
    char buf[256] = {};
    // buf is zeroed and one byte is held back, so the name ends in a NUL even when gethostname
    // cuts it.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0 || std::string(buf).rfind("(none)", 0) == 0) {
      return std::string("unknown");
    }
    return std::string(buf);
  }();
  return name;
}

// Clamps the level to 2..7, so the sum with the facility stays within 10..15; an err line gives 8
// + 3, sent as <11>.
int severity(int level) {
  if (level <= 2) return 2;
  if (level >= 7) return 7;
  return level;  // err 3, warn 4, noti 5, info 6
}

void close_fd(log_syslog* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

void syslog_open(log_syslog* s) {
  std::string service = s->port != 0 ? std::to_string(s->port)
                                      : (s->transport == SINK_STREAM ? "syslog-conn" : "syslog");
  log2_trace("syslog_open [%s:%s]==>\n", s->host.c_str(), service.c_str());
  local_host();
  close_fd(s);
  s->fd = sink_connect(s->host, service, s->transport, true);
  // Set even when the connect failed: fd is then -1, which send_all reports as a failure, so a
  // later write tries to connect again.
  s->state = 2;
}

bool send_all(int fd, const std::string& msg) {
  if (fd < 0) return false;
  const char* p = msg.c_str();
  size_t left = msg.size() + 1;  // with its NUL
  // A stream may take the message in parts, so each round continues where the last send stopped.
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

log_syslog::~log_syslog() { close_fd(this); }

int log_net_open(log_syslog* s, const char* url) {
  log2_trace("log_net_open [%s]\n", url_safe_hide_fmt(url ? url : "").c_str());
  url_info u;
  // A bad URL returns before any field is touched, so the previous configuration stays in use.
  if (url == nullptr || url_parser(&u, url) != 0 || u.host.empty()) {
    LOG2(LOG2_DBG, "net", "url_parser %s failed\n", url_safe_hide_fmt(url ? url : "").c_str());
    return -1;
  }
  s->transport = u.protocol == "tcp" ? SINK_STREAM : SINK_DGRAM;
  s->host = u.host;
  s->port = u.port;
  s->url = url;
  close_fd(s);
  s->state = 1;
  return 0;
}

std::string syslog_message(const log2_sink_line& l, const std::string& host) {
  std::string_view line = l.text;
  // The message carries its own stamp, so the line's leading time is cut: 9 characters, or 13 with
  // milliseconds. A line no longer than that becomes empty.
  size_t skip = (l.flags & LOG2_FLAG_TIME) ? 9 : (l.flags & LOG2_FLAG_TIME_MS) ? 13 : 0;
  line.remove_prefix(skip < line.size() ? skip : line.size());
  const std::string body = log_line_escape(line);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  char pid[32];
  snprintf(pid, sizeof pid, "[%d]", static_cast<int>(getpid()));
  char msg[kMessageMax];
  snprintf(msg, sizeof msg, "<%d>%.15s %.32s %.64s%s: %.800s", kFacilityUser + severity(int(l.level_word & 0xff)),
           stamp, host.c_str(), l.tag != nullptr ? l.tag : "", pid, body.c_str());
  return msg;
}

void syslog_write(log_syslog* s, const log2_sink_line& l) {
  if (s->state == 0) return;
  if (s->state == 1) syslog_open(s);
  const std::string msg = syslog_message(l, local_host());
  if (send_all(s->fd, msg)) return;
  syslog_open(s);
  if (!send_all(s->fd, msg)) fprintf(stderr, "syslog_write %s err\n", url_safe_hide_fmt(s->url.c_str()).c_str());
}
