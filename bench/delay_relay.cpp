// A TCP relay on 127.0.0.1 that behaves like a link with a fixed round trip:
// every chunk read from one side is written to the other side half a round
// trip later, in both directions. It delays without serialising: reading
// goes on while earlier chunks wait, up to a bounded amount of data in
// flight per direction, so throughput is kept. A new connection's first
// data arrives as it would after a TCP handshake: the client's 1.5 round
// trips after its connect, the server's 2.
//
//   delay_relay TARGET_PORT RTT_MS
//
// Listens on a free port of 127.0.0.1 and prints "delay_relay listening on
// 127.0.0.1:PORT"; forwards every connection to 127.0.0.1:TARGET_PORT (only
// to this machine). For each connection it prints "open N" when accepted
// and "close N up=BYTES down=BYTES turns=T all_turns=A" when both
// directions have ended. turns counts the client's waits on that
// connection: client data that arrives at least 3/4 of a round trip after
// the client's previous data, with an answer delivered to the client in
// between (the first request counts as one). Requests that follow one
// another without waiting for the answer add no turn, so turns is the
// number of sequential round trips the client paid for on the connection.
// all_turns counts the same over all connections together since the start
// (a wait on one connection while another sends is no wait of the client):
// the difference of two values is the sequential round trips of a run that
// uses several connections at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

constexpr size_t read_size = 256 * 1024;
constexpr size_t max_in_flight = 64u << 20;  // per direction: 1.6 GB/s at 40 ms one way

std::mutex out_lock;  // whole lines on stdout

struct chunk {
  time_point due;
  std::vector<char> data;  // empty: the sender's end of stream
};

// One direction of a connection: the reader queues chunks with their due
// time, the writer sends each when it is due.
class pipe_dir {
 public:
  void push(chunk c) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return queued_ < max_in_flight; });
    queued_ += c.data.size();
    q_.push_back(std::move(c));
    ready_.notify_one();
  }
  chunk pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !q_.empty(); });
    chunk c = std::move(q_.front());
    q_.pop_front();
    queued_ -= c.data.size();
    room_.notify_one();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<chunk> q_;
  size_t queued_ = 0;
};

// The waits of the client as a whole, over all connections.
class link_turns {
 public:
  void client_sent(time_point now, std::chrono::nanoseconds rtt) {
    std::lock_guard lk(mu_);
    if (!any_sent_ || (now - last_sent_ >= rtt * 3 / 4 && last_answer_ > last_sent_)) ++turns_;
    any_sent_ = true;
    last_sent_ = now;
  }
  void answer_delivered(time_point now) {
    std::lock_guard lk(mu_);
    last_answer_ = now;
  }
  uint64_t count() {
    std::lock_guard lk(mu_);
    return turns_;
  }

 private:
  std::mutex mu_;
  bool any_sent_ = false;
  time_point last_sent_, last_answer_;
  uint64_t turns_ = 0;
};

struct connection {
  int client = -1, server = -1;
  unsigned id = 0;
  time_point accepted;
  std::chrono::nanoseconds one_way{};
  pipe_dir up, down;  // up: client to server
  std::atomic<uint64_t> up_bytes{0}, down_bytes{0};
  std::atomic<int64_t> last_down_delivery{0};  // ns since accepted, 0: none yet
  uint64_t turns = 0;                          // written by the up reader only
  std::atomic<bool> failed{false};
  link_turns* all = nullptr;

  int64_t since_accept(time_point t) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - accepted).count();
  }
  void fail() {
    if (!failed.exchange(true)) {
      shutdown(client, SHUT_RDWR);
      shutdown(server, SHUT_RDWR);
    }
  }
};

void read_side(connection& c, bool is_up) {
  int from = is_up ? c.client : c.server;
  pipe_dir& dir = is_up ? c.up : c.down;
  const auto rtt = 2 * c.one_way;
  // Over a real link connect() returns after one round trip and the server
  // accepts half a round trip later: the client's first data leaves at one
  // round trip, the server's at one and a half.
  const time_point earliest = c.accepted + (is_up ? rtt : rtt + c.one_way);
  int64_t last_up_read = -1;
  std::vector<char> buf(read_size);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    time_point now = clock_type::now();
    if (is_up) {
      int64_t t = c.since_accept(now);
      if (last_up_read < 0)
        c.turns = 1;
      else if (t - last_up_read >= rtt.count() * 3 / 4 && c.last_down_delivery.load() > last_up_read)
        ++c.turns;
      last_up_read = t;
      c.all->client_sent(now, rtt);
      c.up_bytes += n;
    } else {
      c.down_bytes += n;
    }
    dir.push({std::max(now, earliest) + c.one_way, std::vector<char>(buf.begin(), buf.begin() + n)});
  }
  dir.push({clock_type::now() + c.one_way, {}});
}

void write_side(connection& c, bool is_up) {
  int to = is_up ? c.server : c.client;
  pipe_dir& dir = is_up ? c.up : c.down;
  for (;;) {
    chunk ch = dir.pop();
    if (c.failed) {
      if (ch.data.empty()) return;
      continue;  // drain so that the reader never blocks on a full queue
    }
    std::this_thread::sleep_until(ch.due);
    if (ch.data.empty()) {
      shutdown(to, SHUT_WR);
      return;
    }
    size_t off = 0;
    while (off < ch.data.size()) {
      ssize_t n = write(to, ch.data.data() + off, ch.data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        c.fail();
        break;
      }
      off += n;
    }
    if (!is_up) {
      time_point now = clock_type::now();
      c.last_down_delivery = std::max<int64_t>(1, c.since_accept(now));
      c.all->answer_delivered(now);
    }
  }
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void serve(std::unique_ptr<connection> c, int target_port) {
  c->server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(target_port);
  if (c->server < 0 || connect(c->server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::lock_guard lk(out_lock);
    std::printf("close %u up=0 down=0 turns=0 all_turns=%llu error=connect\n", c->id,
                static_cast<unsigned long long>(c->all->count()));
    std::fflush(stdout);
    close(c->client);
    if (c->server >= 0) close(c->server);
    return;
  }
  set_nodelay(c->server);
  std::thread ur(read_side, std::ref(*c), true), uw(write_side, std::ref(*c), true);
  std::thread dr(read_side, std::ref(*c), false), dw(write_side, std::ref(*c), false);
  uw.join();
  dw.join();
  // Both writers are done: readers still blocked on a half-open socket end.
  shutdown(c->client, SHUT_RDWR);
  shutdown(c->server, SHUT_RDWR);
  ur.join();
  dr.join();
  close(c->client);
  close(c->server);
  std::lock_guard lk(out_lock);
  std::printf("close %u up=%llu down=%llu turns=%llu all_turns=%llu\n", c->id,
              static_cast<unsigned long long>(c->up_bytes.load()), static_cast<unsigned long long>(c->down_bytes.load()),
              static_cast<unsigned long long>(c->turns), static_cast<unsigned long long>(c->all->count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay_relay TARGET_PORT RTT_MS\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a peer that closed early is a write error, not the end
  const int target_port = std::atoi(argv[1]);
  const double rtt_ms = std::atof(argv[2]);
  if (target_port <= 0 || target_port > 65535 || rtt_ms < 0) {
    std::fprintf(stderr, "delay_relay: bad port or round trip\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = loopback(0);
  socklen_t len = sizeof at;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(ls, 64) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror("delay_relay: listen");
    return 1;
  }
  {
    std::lock_guard lk(out_lock);
    std::printf("delay_relay listening on 127.0.0.1:%d\n", ntohs(at.sin_port));
    std::fflush(stdout);
  }
  const auto one_way = std::chrono::nanoseconds(static_cast<int64_t>(rtt_ms * 1e6 / 2));
  link_turns all;  // outlives every connection: main never returns while they run
  for (unsigned id = 1;; ++id) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay_relay: accept");
      std::fflush(stdout);
      std::_Exit(1);  // connections still running use this frame's link_turns
    }
    set_nodelay(fd);
    auto c = std::make_unique<connection>();
    c->client = fd;
    c->id = id;
    c->accepted = clock_type::now();
    c->one_way = one_way;
    c->all = &all;
    {
      std::lock_guard lk(out_lock);
      std::printf("open %u\n", id);
      std::fflush(stdout);
    }
    std::thread(serve, std::move(c), target_port).detach();
  }
}
