// The proxy handshakes against small fake proxies: the far end of a
// socketpair plays a scripted reply (written by a thread, so replies larger
// than the socket buffer work), and the test checks the error text and the
// bytes the client sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "libnet/proxy_conf.h"
#include "libnet/proxy_connect.h"

namespace {

using std::string;
using init_fn = int (*)(net_conn*, const char*, uint16_t, const net_proxy_opts*, errp*);

struct outcome {
  int ret = 0;
  string err;   // errp text on failure
  string sent;  // what the client wrote
  string next;  // tunnel bytes the client can still read after success
};

// Runs `fn` towards host:port against a fake proxy that answers `reply`
// (then closes its side when `close_after`).
outcome run_fake(init_fn fn, const string& host, uint16_t port, const net_proxy_opts& p, const string& reply,
                 bool close_after = true) {
  // The client takes sv[0] and the fake proxy keeps sv[1]. Both ends live in this process, so a
  // failed handshake leaves no server to clean up.
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The thread borrows reply, sv and close_after by reference, so it has to be joined before
  // run_fake returns.
  std::thread writer([&] {
    size_t off = 0;
    while (off < reply.size()) {
      // The client may give up and close while a long reply is still being written. MSG_NOSIGNAL
      // turns that into a failed send, which ends the thread, instead of a SIGPIPE that would kill
      // the test program.
      ssize_t n = send(sv[1], reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    // Only the writing side is shut down: the client sees the end of the reply, while sv[1] can
    // still read the request it sent.
    if (close_after) shutdown(sv[1], SHUT_WR);
  });
  net_conn c;
  net_sock_attach(&c, sv[0], 2000);
  errp e;
  outcome o;
  o.ret = fn(&c, host.c_str(), port, &p, &e);
  // The error text is only read after a failure; on success err stays empty.
  if (o.ret != 0) o.err = errp_str(&e);
  char buf[8192];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) o.sent.append(buf, static_cast<size_t>(n));
  if (o.ret == 0) {
    char t[64];
    // Six is the length of "TUNNEL". Had the handshake read past the end of the proxy's reply,
    // bytes would be missing here and next would differ.
    int r = net_read(&c, t, 6);
    if (r > 0) o.next.assign(t, static_cast<size_t>(r));
  }
  // Closing the client comes before the join, because a writer blocked on a full socket buffer is
  // only released when the other end goes away.
  net_close(&c);
  writer.join();
  close(sv[1]);
  return o;
}

net_proxy_opts creds(const string& user, const string& pass) {
  net_proxy_opts p;
  p.user = user;
  p.passwd = pass;
  return p;
}

// Builds the string byte by byte, so zero bytes are kept and values above 127, such as 255, become
// the single byte 0xff.
string bytes(std::initializer_list<int> v) {
  string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The expected outcome lies in err: nullptr asks for success and intact tunnel bytes, a text asks
// for -1 and exactly that text.
struct http_row {
  const char* name;
  string host;
  net_proxy_opts p;
  string reply;
  const char* err;   // nullptr: success
  string sent;       // expected request ("" = not checked)
};

TEST(ProxyHttpTest, Replies) {
  const string plain = "CONNECT dst.example:6688 HTTP/1.1\r\nHost: dst.example:6688\r\n\r\n";
  // The size rows go just past a limit. A 70000-byte header line never reaches its blank line
  // within 65536 bytes. A 4000-byte user plus ":p" is 4002 bytes, which base64 turns into 5336
  // characters, more than a 4096-byte request can hold.
  const http_row rows[] = {
      {"200 with headers", "dst.example", {}, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nTUNNEL", nullptr,
       plain},
      {"bare LF lines", "dst.example", {}, "HTTP/1.0 200 OK\nVia: x\n\nTUNNEL", nullptr, plain},
      {"basic auth", "dst.example", creds("u", "p"), "HTTP/1.1 200 OK\r\n\r\nTUNNEL", nullptr,
       "CONNECT dst.example:6688 HTTP/1.1\r\nHost: dst.example:6688\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"IPv6 literal", "::1", {}, "HTTP/1.1 200 OK\r\n\r\nTUNNEL", nullptr,
       "CONNECT [::1]:6688 HTTP/1.1\r\nHost: [::1]:6688\r\n\r\n"},
      {"407", "dst.example", creds("u", "bad"), "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       "proxy user or pwd error", ""},
      {"502", "dst.example", {}, "HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy read return error", ""},
      {"short status", "dst.example", {}, "HTTP/1.1 2", "proxy recv len error", ""},
      {"closed inside the header", "dst.example", {}, "HTTP/1.1 200 OK\r\nVia: x\r\n", "proxy read return error",
       ""},
      {"endless header", "dst.example", {}, "HTTP/1.1 200 OK\r\nX: " + string(70000, 'a'),
       "proxy reply header longer than 65536 bytes", ""},
      {"request over 4096 bytes", "dst.example", creds(string(4000, 'u'), "p"), "HTTP/1.1 200 OK\r\n\r\n",
       "proxy request longer than 4096 bytes", ""},
  };
  for (const http_row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row, in place before the handshake starts, so the log checks below
    // look at this row's lines.
    log_capture cap;
    outcome o = run_fake(proxy_http_init, r.host, 6688, r.p, r.reply);
    if (r.err == nullptr) {
      EXPECT_EQ(o.ret, 0) << o.err;
      EXPECT_EQ(o.next, "TUNNEL");  // nothing of the tunnel was eaten
    } else {
      EXPECT_EQ(o.ret, -1);
      EXPECT_EQ(o.err, r.err);
    }
    if (!r.sent.empty()) {
      EXPECT_EQ(o.sent, r.sent);
    }
    // Basic authentication is only base64 of user:password, so the encoded form in a log would
    // give the password away as much as the plain one.
    if (!r.p.passwd.empty()) {
      EXPECT_FALSE(cap.has("dTpw")) << cap.joined();
      EXPECT_FALSE(cap.has("u:" + r.p.passwd));
    }
  }
}

TEST(ProxyHttpTest, LogHidesTheAuthorizationValue) {
  log_capture cap;
  outcome o = run_fake(proxy_http_init, "h", 1, creds("user", "pw-secret"), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(o.ret, 0);
  // The masked line must be present: it proves that the request was logged at all, so the absence
  // checked next means something.
  EXPECT_TRUE(cap.has("Proxy-Authorization: Basic ***")) << cap.joined();
  EXPECT_FALSE(cap.has("dXNlcjpwdy1zZWNyZXQ=")) << cap.joined();
}

struct socks_row {
  const char* name;
  string host;
  net_proxy_opts p;
  string reply;
  const char* err;
  string sent;  // "" = not checked
};

// Runs each row's handshake against the fake proxy: a row without an error
// ends in the tunnel, one with an error fails with exactly that text; the
// bytes sent are as listed, and nothing is sent when the refusal needs no
// reply.
void check_socks_rows(init_fn fn, std::span<const socks_row> rows) {
  for (const socks_row& r : rows) {
    SCOPED_TRACE(r.name);
    outcome o = run_fake(fn, r.host, 6688, r.p, r.reply);
    if (r.err == nullptr) {
      EXPECT_EQ(o.ret, 0) << o.err;
      EXPECT_EQ(o.next, "TUNNEL");
    } else {
      EXPECT_EQ(o.ret, -1);
      EXPECT_EQ(o.err, r.err);
    }
    if (!r.sent.empty()) {
      EXPECT_EQ(o.sent, r.sent);
    }
    // An empty reply marks a row that the client must refuse on its own. Other failing rows leave
    // sent empty, and their request goes unchecked.
    if (r.err != nullptr && r.reply.empty()) {
      EXPECT_EQ(o.sent, "");  // refused before sending
    }
  }
}

TEST(ProxySocks4Test, Replies) {
  const socks_row rows[] = {
      {"granted", "127.0.0.1", creds("bob", ""), bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "TUNNEL", nullptr,
       bytes({4, 1, 0x1a, 0x20, 127, 0, 0, 1}) + "bob" + bytes({0})},
      {"socks4a", "255.255.255.255", {}, bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "TUNNEL", nullptr,
       bytes({4, 1, 0x1a, 0x20, 0, 0, 0, 1, 0}) + "255.255.255.255" + bytes({0})},
      {"rejected", "127.0.0.1", {}, bytes({0, 91, 0, 0, 0, 0, 0, 0}), "proxy read return error", ""},
      {"wrong version byte", "127.0.0.1", {}, bytes({4, 90, 0, 0, 0, 0, 0, 0}), "proxy read return error", ""},
      {"short reply", "127.0.0.1", {}, bytes({0, 90, 0}), "proxy read return error", ""},
      {"IPv6 literal", "::1", {}, "", "SOCK4 does not support IPv6", ""},
      {"unknown name", "no-such-host.invalid", {}, "", "addrinfo_addr no-such-host.invalid error", ""},
  };
  check_socks_rows(proxy_sock4_init, rows);
}

TEST(ProxySocks5Test, Replies) {
  // Version 5, code 0, a reserved byte, address type 1, then four address bytes and a two-byte
  // port. The client has to consume all ten bytes, or the rest would show up in front of "TUNNEL".
  const string ok_v4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  const string req_v4 = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1a, 0x20});
  // Each reply joins the method choice, the optional password status and the connect answer.
  // Without credentials the client offers method 0 alone (5, 1, 0), so a proxy choosing 2 is an
  // error; with them it offers 0 and 2. The bound address varies in length: type 3 is a length
  // byte, here 4, plus the name and port, and type 4 is 16 + 2 bytes. Rows with a reply code stop
  // after four bytes, so the code must be reported although no address follows.
  const socks_row rows[] = {
      {"no auth", "127.0.0.1", {}, bytes({5, 0}) + ok_v4 + "TUNNEL", nullptr, bytes({5, 1, 0}) + req_v4},
      {"user and password", "127.0.0.1", creds("u", "pw"), bytes({5, 2, 1, 0}) + ok_v4 + "TUNNEL", nullptr,
       bytes({5, 2, 0, 2, 1, 1}) + "u" + bytes({2}) + "pw" + req_v4},
      {"server skips auth", "127.0.0.1", creds("u", "pw"), bytes({5, 0}) + ok_v4 + "TUNNEL", nullptr,
       bytes({5, 2, 0, 2}) + req_v4},
      {"host name, name bound address", "dst.example", {},
       bytes({5, 0, 5, 0, 0, 3, 4}) + "abcd" + bytes({0, 1}) + "TUNNEL", nullptr,
       bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "dst.example" + bytes({0x1a, 0x20})},
      {"IPv6 literal", "::1", {}, bytes({5, 0, 5, 0, 0, 4}) + string(18, '\0') + "TUNNEL", nullptr,
       bytes({5, 1, 0, 5, 1, 0, 4}) + string(15, '\0') + bytes({1, 0x1a, 0x20})},
      {"method 2 without credentials", "127.0.0.1", {}, bytes({5, 2}), "Proxy read return error", ""},
      {"no acceptable method", "127.0.0.1", creds("u", "pw"), bytes({5, 255}), "Proxy read return error", ""},
      {"wrong version in greeting", "127.0.0.1", {}, bytes({4, 0}), "Proxy read return error", ""},
      {"sub-negotiation status 1", "127.0.0.1", creds("u", "bad"), bytes({5, 2, 1, 1}),
       "Proxy password or user name error", ""},
      {"reply code 5", "127.0.0.1", {}, bytes({5, 0, 5, 5, 0, 1}), "Connection refused!", ""},
      {"reply code 2", "127.0.0.1", {}, bytes({5, 0, 5, 2, 0, 1}), "Connection not allowed by ruleset!", ""},
      {"reply code 9", "127.0.0.1", {}, bytes({5, 0, 5, 9, 0, 1}), "proxy unkown error: 9", ""},
      {"short reply", "127.0.0.1", {}, bytes({5, 0, 5}), "proxy unkown error: 0", ""},
      {"short bound address", "127.0.0.1", {}, bytes({5, 0, 5, 0, 0, 1, 127}), "proxy read return error", ""},
      {"unknown address type", "127.0.0.1", {}, bytes({5, 0, 5, 0, 0, 7}), "proxy read return error", ""},
      {"user of 256 bytes", "127.0.0.1", creds(string(256, 'u'), "pw"), "",
       "proxy user name or password longer than 255 bytes", ""},
      {"password of 256 bytes", "127.0.0.1", creds("u", string(256, 'p')), "",
       "proxy user name or password longer than 255 bytes", ""},
      {"host name of 256 bytes", string(256, 'h'), {}, "", "proxy destination host name longer than 255 bytes",
       ""},
  };
  check_socks_rows(proxy_sock5_init, rows);
}

// A length field is one byte, so 255 is the largest value it can carry. This is the accepted side
// of the limit whose refused side, 256, is in the table above.
TEST(ProxySocks5Test, AFullFieldOf255BytesIsSent) {
  const string user(255, 'u');
  outcome o = run_fake(proxy_sock5_init, "127.0.0.1", 1, creds(user, "p"),
                       bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(o.ret, 0) << o.err;
  // The search covers just the password message: version 1, length 255, the user, length 1, the
  // password. The greeting before it and the connect request after it are compared in full by the
  // table.
  EXPECT_NE(o.sent.find(bytes({1, 255}) + user + bytes({1}) + "p"), string::npos);
}

}  // namespace
