// A small in-test vozo server written with the shared framing: it listens
// on 127.0.0.1 (system-chosen port), serves one session per accepted
// connection on its own thread, and answers the commands the client
// context uses at connect time plus stat, statfs and owner lookups with
// fixed values. Settings are public fields set before start().
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "libnet/net_conn.h"
#include "libqvsd/blob_buf.h"
#include "libqvsd/blobmsg.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_frame.h"
#include "libqvsd/vozo_login.h"

// start() opens the listener and one acceptor thread, which gives each connection a session
// thread. A session receives a request, records its command, handles the login commands itself and
// passes the rest to reply(), which tries file_reply() first. One answer goes back per request,
// except that a goodbye or a malformed request ends the session unanswered. Tests read the
// recorded fields under mu while sessions are still running.
class test_server {
 public:
  // Settings.
  bool anonymous = false;
  uint8_t proto = 2;
  // Reaches the client only through the info reply. The directory tests set "1.8.4" here to see
  // the client refuse newer commands without sending them.
  std::string version = "1.9.0";
  std::string user = "alice", passwd = "secret";
  // When false, a noop falls through to the unsupported answer at the end of reply().
  bool know_noop = true;
  // Served as the one file any open (10) gets (fd 1; codec "none").
  std::string file_data;
  // Atomic, so a test may change it while sessions run. It delays only the codec selection and
  // noop replies.
  std::atomic<int> rtt_delay_ms{0};
  // A positioned write (30) at this offset fails with "No space left on
  // device"; -1: none does. Writes go into file_data (codec "none").
  std::atomic<int64_t> fail_write_at{-1};

  // What the server saw (guarded by mu).
  std::mutex mu;
  // Includes the goodbye and requests refused before login, whereas codes and texts grow only once
  // a session is logged in.
  std::vector<int> cmds;        // binary command indexes, in order
  std::vector<int> codes;       // text command codes, in order
  std::string pack;             // last codec selected
  std::vector<std::string> texts;  // text command arguments

  uint16_t port = 0;

  test_server() = default;
  ~test_server() { stop(); }

  void start() {
    lfd_ = loopback::listen_tcp(8, &port);
    // The descriptor is passed by value so that the acceptor never reads lfd_, which stop()
    // overwrites.
    acceptor_ = std::thread([this, lfd = lfd_] { accept_loop(lfd); });
  }

  // The acceptor is woken by the shutdown and joined before the socket is
  // closed, so it never sees the descriptor change or its number reused.
  void stop() {
    if (lfd_ < 0) return;
    stopping_ = true;
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    close(lfd_);
    lfd_ = -1;
    // With the acceptor joined, sessions_ can no longer grow. Each session ends once a receive
    // times out and its loop sees stopping_.
    for (std::thread& t : sessions_) t.join();
  }

  // Valid only after start() has filled in port. The default credentials do not follow user and
  // passwd, so a test that changes those passes its own, including the closing "@".
  std::string url(const std::string& cred = "alice:secret@") const {
    return "qvp://" + cred + "127.0.0.1:" + std::to_string(port) + "/";
  }

 private:
  void accept_loop(int lfd) {
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      // Only the acceptor adds to the vector, and stop() joins it before walking the vector, so no
      // lock is needed.
      sessions_.emplace_back([this, fd] { session(fd); });
    }
  }

  // A reply under construction: ok() or err() goes first, then the fields of the particular
  // command.
  struct answer {
    blob_buf b;
    void ok() {
      b.add_i32("errno", 0);
      b.add_string("errno_str", "");
    }
    void err(int code, const char* text) {
      b.add_i32("errno", code);
      b.add_string("errno_str", text);
    }
  };

  void session(int fd) {
    net_conn conn;
    net_sock_attach(&conn, fd, 500);
    vozo_chan ch;
    ch.conn = &conn;
    ch.proto = proto;
    bool logged_in = anonymous;
    // Differs between connections open at the same time: descriptor 7 gives "c7". The login key is
    // computed over it.
    std::string challenge = "c" + std::to_string(fd);
    std::string login_user;
    while (!stopping_) {
      int len = 0;
      int st = vozo_recv_request_len(&ch, &len);
      // A quiet connection is kept; the timeout only lets the loop look at stopping_ again.
      if (st == VOZO_TIMEOUT_ERR) continue;
      if (st != VOZO_OK) return;
      int cmd = ch.recv_cmd;
      {
        std::lock_guard g(mu);
        cmds.push_back(cmd);
      }
      if (cmd == VOZO_CMD_BYE) return;
      // The order here fixes the indexes into tb used below and in reply() and file_reply(): 4 is
      // cmd, 5 data, 6 len, 7 offset. An absent field leaves a null entry, hence the tests before
      // reading.
      static const blobmsg_policy pol[] = {
          {"user", BLOB_ATTR_STRING}, {"passwd", BLOB_ATTR_STRING}, {"lkey", BLOB_ATTR_STRING},
          {"path", BLOB_ATTR_STRING}, {"cmd", BLOB_ATTR_INT32},     {"data", BLOB_ATTR_BINARY},
          {"len", BLOB_ATTR_INT32},   {"offset", BLOB_ATTR_INT64},
      };
      const blob_attr* tb[8];
      if (blobmsg_parse_any(pol, 8, tb, ch.rbuf.data(), len) != 0) return;
      answer a;
      auto str = [&](int i) { return tb[i] ? std::string(blobmsg_get_string(tb[i])) : std::string(); };
      if (cmd == VOZO_CMD_LOGIN) {
        if (str(0) == ":" && anonymous) {
          a.ok();
          a.b.add_i32("os_type", 1);
        } else if (str(0) == user && str(1) == vozo_passwd_digest(passwd)) {
          logged_in = true;
          a.ok();
          a.b.add_i32("os_type", 1);
        } else {
          a.err(1, "login failed");
        }
      } else if (cmd == VOZO_CMD_LOGIN2) {
        // The name is only remembered here. An unknown user still gets a challenge and is refused
        // at the key step.
        login_user = str(0);
        a.ok();
        a.b.add_i32("ver", 1);
        a.b.add_string("cert", challenge);
      } else if (cmd == VOZO_CMD_LOGIN2_KEY) {
        if (login_user == user && str(2) == vozo_login_key(user, passwd, challenge)) {
          logged_in = true;
          a.ok();
        } else {
          a.err(1, "login failed");
        }
      } else if (!logged_in) {
        a.err(13, "login first");
      } else {
        reply(cmd, tb, &a);
      }
      vozo_send_request(&ch, cmd, a.b.data(), a.b.len());
    }
  }

  void reply(int cmd, const blob_attr* const* tb, answer* a) {
    // Cuts the argument at its first NUL, or at the field's length if it has none, so recorded
    // texts carry no terminator.
    std::string text = tb[5] ? std::string(reinterpret_cast<const char*>(blobmsg_data(tb[5])),
                                           strnlen(reinterpret_cast<const char*>(blobmsg_data(tb[5])),
                                                   blobmsg_data_len(tb[5])))
                             : std::string();
    int code = tb[4] ? blobmsg_get_i32(tb[4]) : 0;
    if (cmd == VOZO_CMD_IOCTL || cmd == VOZO_CMD_IOCTL2) {
      std::lock_guard g(mu);
      codes.push_back(code);
      texts.push_back(text);
    }
    // Must come before the chain below: false means that nothing has been added to the answer yet.
    if (file_reply(cmd, tb, a)) return;
    if (cmd == VOZO_CMD_INFO) {
      a->ok();
      a->b.add_string("info", "ver=[" + version + "]\nplat=linux\narch=x86_64\nbit=64\nlog_file=[/var/log/v.log]\n");
    } else if (cmd == VOZO_CMD_IOCTL && code == VOZO_CODE_SET_PACK) {
      // Sleeps before taking mu, so other sessions and the test are not held up by the delay.
      if (rtt_delay_ms) usleep(rtt_delay_ms * 1000);
      std::lock_guard g(mu);
      pack = text;
      a->ok();
    } else if (cmd == VOZO_CMD_IOCTL && code == VOZO_CODE_NOOP && know_noop) {
      if (rtt_delay_ms) usleep(rtt_delay_ms * 1000);
      a->ok();
    } else if (cmd == VOZO_CMD_IOCTL2 && code == VOZO_CODE_OWNER_ID) {
      if (text == "uid\troot") {
        a->ok();
        // Length 2 counts the terminating NUL, as size() + 1 does for the stat line.
        a->b.add_binary("data", "0", 2);
      } else {
        a->err(2, "no such user");
      }
    } else if (cmd == VOZO_CMD_IOCTL2 && code == VOZO_CODE_STAT) {
      a->ok();
      std::string line = "1\t16877\t0\t0\t10\t20\t30\t4096\t1\t2\t3\t2\t5\t0\t77\t4096\t8\troot\t";
      a->b.add_binary("data", line.c_str(), line.size() + 1);
    } else if (cmd == VOZO_CMD_STATFS) {
      a->ok();
      a->b.add_i32("flags", 0);
      a->b.add_i32("name_len", 255);
      a->b.add_i64("avail_bytes", 1000);
      a->b.add_i64("free_bytes", 2000);
      a->b.add_i64("total_bytes", 3000);
      a->b.add_string("fs_name", "ext2/ext3");
      a->b.add_string("vol_name", std::string(300, 'v'));
    } else {
      a->err(95, VOZO_UNSUPPORTED_TEXT);
    }
  }

  // The file commands: open, plain and positioned read, seek, close.
  bool file_reply(int cmd, const blob_attr* const* tb, answer* a) {
    if (cmd == VOZO_CMD_OPEN) {
      a->ok();
      a->b.add_i64("fd", 1);
      file_pos_ = 0;
    } else if (cmd == VOZO_CMD_READ || cmd == VOZO_CMD_PREAD) {
      int64_t off = cmd == VOZO_CMD_PREAD && tb[7] ? blobmsg_get_i64(tb[7]) : file_pos_;
      size_t want = tb[6] ? static_cast<size_t>(blobmsg_get_i32(tb[6])) : 0;
      // A read at or past the end succeeds with length 0. With 10 bytes of data, asking for 4 at
      // offset 8 returns 2 and leaves the position at 10, so the next plain read is empty.
      std::string part = off < static_cast<int64_t>(file_data.size()) ? file_data.substr(off, want) : "";
      file_pos_ = off + static_cast<int64_t>(part.size());
      a->ok();
      a->b.add_i32("len", static_cast<int32_t>(part.size()));
      a->b.add_i32("flags", 0);
      a->b.add_binary("data", part.data(), part.size());
    } else if (cmd == VOZO_CMD_PWRITE) {
      const int64_t off = tb[7] ? blobmsg_get_i64(tb[7]) : 0;
      // Checked before file_data is touched, so a failed write leaves the contents as they were.
      if (off == fail_write_at.load()) {
        a->err(28, "No space left on device");
        return true;
      }
      const std::string part(reinterpret_cast<const char*>(blobmsg_data(tb[5])), blobmsg_data_len(tb[5]));
      std::lock_guard g(mu);
      // Writing past the end fills the gap with NULs: 2 bytes at offset 5 of a 3-byte file make it
      // 7 long, with bytes 3 and 4 zero. The replace then keeps that length.
      if (file_data.size() < off + part.size()) file_data.resize(off + part.size());
      file_data.replace(static_cast<size_t>(off), part.size(), part);
      a->ok();
      a->b.add_i32("len", static_cast<int32_t>(part.size()));
    } else if (cmd == VOZO_CMD_SEEK) {
      file_pos_ = tb[7] ? blobmsg_get_i64(tb[7]) : 0;
      a->ok();
      a->b.add_i64("offset", file_pos_);
    } else if (cmd == VOZO_CMD_CLOSE) {
      a->ok();
    } else {
      return false;
    }
    return true;
  }

  // Belongs to the server, not to a session; each open sets it back to 0.
  int64_t file_pos_ = 0;
  int lfd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};
