// A relay on 127.0.0.1 in front of a real vozo that holds every chunk of
// data for a fixed delay in each direction, as a long link does, and
// counts per connection the turns: the times the client sends again after
// data came back to it and at least three quarters of a round trip after
// it last sent (it waited for an answer). A client that waits for each
// answer before its next request makes a turn per request; one that keeps
// requests in flight makes few, however many requests it sends.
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
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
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
    close(lfd_);
  }

  int port() const { return port_; }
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
    while (!stop_) {
      const int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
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
        const ssize_t w = write(fd, c.data.data() + off, c.data.size() - off);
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
  std::thread acceptor_;
};

}  // namespace e2e
