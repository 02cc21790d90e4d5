// A relay on 127.0.0.1 in front of a real vozo that holds every chunk of
// data for a fixed delay in each direction, as a long link does, and
// counts per connection the turns: the times the client sends again after
// data came back to it and at least three quarters of a round trip after
// it last sent (it waited for an answer). A client that waits for each
// answer before its next request makes a turn per request; one that keeps
// requests in flight makes few, however many requests it sends. It can also
// cut the link: every connection ends at once and new ones are refused
// until it is restored on the same port, as a link that goes down and
// comes back.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"

namespace e2e {

class DelayRelay {
 public:
  DelayRelay(int target_port, int delay_ms) : target_(target_port), delay_(delay_ms) {
    lfd_ = loopback::listen_tcp(16, &port_);
    acceptors_.emplace_back([this] { accept_loop(); });
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    if (lfd_ >= 0) shutdown(lfd_, SHUT_RDWR);
    for (auto& a : acceptors_)
      if (a.joinable()) a.join();
    {
      std::lock_guard g(mu_);
      for (auto& l : links_) {
        shutdown(l->client, SHUT_RDWR);
        shutdown(l->server, SHUT_RDWR);
        l->cv.notify_all();
      }
    }
    for (auto& t : threads_) t.join();
    for (auto& l : links_) {
      close(l->client);
      close(l->server);
    }
    if (lfd_ >= 0) close(lfd_);
  }

  int port() const { return port_; }

  // Ends every connection and refuses new ones (nothing listens) until
  // restore(). Only from the thread that made the relay.
  void cut() {
    if (lfd_ < 0) return;
    shutdown(lfd_, SHUT_RDWR);
    acceptors_.back().join();
    close(lfd_);
    lfd_ = -1;
    std::lock_guard g(mu_);
    for (auto& l : links_) {
      shutdown(l->client, SHUT_RDWR);
      shutdown(l->server, SHUT_RDWR);
    }
  }
  // Listens again on the same port. False when it cannot.
  bool restore() {
    if (lfd_ >= 0) return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = loopback::addr(port_);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
      close(fd);
      return false;
    }
    lfd_ = fd;
    acceptors_.emplace_back([this] { accept_loop(); });
    return true;
  }
  // The turns of every connection so far, in the order they were accepted.
  std::vector<int> turns() {
    std::lock_guard g(mu_);
    std::vector<int> out;
    for (auto& l : links_) out.push_back(l->turns);
    return out;
  }

 private:
  using clock = std::chrono::steady_clock;
  struct chunk {
    clock::time_point due;
    std::string data;  // empty: the end of the stream
  };
  struct link {
    int client = -1, server = -1;
    std::deque<chunk> q[2];  // 0: towards the server, 1: towards the client
    std::condition_variable cv;
    bool answered = false;  // data went back since the client last sent
    clock::time_point last_sent{};
    int turns = 0;
  };

  void accept_loop() {
    const int lfd = lfd_;
    while (!stop_) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int s = loopback::connect_tcp(target_);
      auto l = std::make_unique<link>();
      l->client = c;
      l->server = s;
      std::lock_guard g(mu_);
      link* p = l.get();
      links_.push_back(std::move(l));
      threads_.emplace_back([this, p] { pump_in(p, p->client, 0); });
      threads_.emplace_back([this, p] { pump_in(p, p->server, 1); });
      threads_.emplace_back([this, p] { pump_out(p, p->server, 0); });
      threads_.emplace_back([this, p] { pump_out(p, p->client, 1); });
    }
  }

  // Reads from `fd` and queues what came, due after the delay.
  void pump_in(link* l, int fd, int dir) {
    std::string buf(1 << 16, '\0');
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      std::lock_guard g(mu_);
      if (n > 0 && dir == 0) {
        const clock::time_point now = clock::now();
        const bool waited = now - l->last_sent >= std::chrono::microseconds(delay_ * 1500);
        if (std::exchange(l->answered, false) && waited) ++l->turns;
        l->last_sent = now;
      }
      if (n > 0 && dir == 1) l->answered = true;
      l->q[dir].push_back(chunk{clock::now() + std::chrono::milliseconds(delay_),
                                n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string()});
      l->cv.notify_all();
      if (n <= 0) return;
    }
  }

  // Writes the queued chunks to `fd` once they are due.
  void pump_out(link* l, int fd, int dir) {
    std::unique_lock g(mu_);
    for (;;) {
      l->cv.wait(g, [&] { return stop_ || !l->q[dir].empty(); });
      if (stop_) return;
      chunk c = std::move(l->q[dir].front());
      l->q[dir].pop_front();
      g.unlock();
      std::this_thread::sleep_until(c.due);
      if (c.data.empty()) {
        shutdown(fd, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < c.data.size()) {
        const ssize_t w = send(fd, c.data.data() + off, c.data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      g.lock();
    }
  }

  int target_;
  int delay_;
  uint16_t port_ = 0;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<link>> links_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> acceptors_;  // the last one runs while listening
};

}  // namespace e2e
