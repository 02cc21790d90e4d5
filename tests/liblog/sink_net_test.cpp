// The network sinks against real receivers on 127.0.0.1: syslog over UDP
// (explicit port and the "syslog" service) and TCP, and the bsvlog sender
// with its packet layout, CRC-8 and the "udps" enciphering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "liblog/ini/log2_ini.h"
#include "liblog/log2.h"
#include "liblog/sink/bsv_net.h"
#include "liblog/sink/bsv_record.h"
#include "liblog/sink/log_sinks.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/app_info.h"
#include "libpal/vfile/qvfile.h"

namespace {

// An upper bound only: poll returns as soon as data is there, so a passing wait is short.
constexpr int kWaitMs = 3000;

// A socket bound to 127.0.0.1 (`port` 0: any free port); closed with it.
class Listener {
 public:
  // On a failed bind the object stays usable with fd_ at -1; callers have to ask ok() before they
  // use it.
  Listener(int type, int port = 0) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // The kernel completes connections while they wait in the backlog, so the logger can connect
    // and send before stream() accepts, all in one thread.
    if (type == SOCK_STREAM) listen(fd_, 4);
    socklen_t len = sizeof sa;
    // With port 0 the system picks a free one, and this reads back which.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (conn_ >= 0) close(conn_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // One datagram, "" when none came in time.
  std::string datagram(int ms = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    // Larger than any UDP payload, so a datagram is never cut here.
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Stream bytes until `count` NUL-ended messages came or time ran out.
  std::string stream(int count, int ms = kWaitMs) {
    // Accepts on first use and keeps the connection, so a later call goes on reading from it.
    if (conn_ < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return "";
      conn_ = accept(fd_, nullptr, nullptr);
    }
    std::string got;
    // TCP keeps no message boundaries: one read may bring half a message or several, so the NULs
    // are counted. On a timeout or a closed connection the result holds fewer than asked for.
    while (std::count(got.begin(), got.end(), '\0') < count) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      char buf[4096];
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

intptr_t arg(const std::string& s) { return reinterpret_cast<intptr_t>(s.c_str()); }

std::string host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a cut name is still terminated.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class SinkNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qvfile_init();
    log_sinks_register();
    // Static, so the data outlives the call that hands it over. The packet check expects this
    // version number and the program number that goes with the name.
    static const app_info info{.name = "zidi", .version = "1.0.7.0", .version_num = 0x01000700};
    app_set_info(info);
  }
  void SetUp() override {
    ctx_ = log2_ctx_new();
    log2_ioctl(ctx_, 40, 0, 0);
    log2_ioctl(ctx_, 5, reinterpret_cast<intptr_t>("time|tid|func"), 0);
  }
  void TearDown() override { log2_exit(ctx_); }

  log2_ctx* ctx_ = nullptr;
};

// "<PRI>Mmm dd hh:mm:ss HOST TAG[PID]: [TID] FUNC(): MESSAGE\n" and a NUL.
std::regex syslog_re(int pri, const std::string& tag, const std::string& msg) {
  return std::regex("<" + std::to_string(pri) + R"(>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )" + host_name() + " " + tag +
                    R"(\[)" + std::to_string(getpid()) + R"(\]: \[\d+\] TestBody\(\): )" + msg + "\n");
}

TEST_F(SinkNet, SyslogOverUdpHasThePriorityOfEachLevel) {
  Listener rx(SOCK_DGRAM);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(log2_ioctl(ctx_, 31, arg("udp://127.0.0.1:" + std::to_string(rx.port())), 0), 0);
  log2_ioctl(ctx_, 43, 1, 0);
  // Without this the verb case would be dropped by the threshold and no datagram would come.
  log2_ioctl(ctx_, 1, LOG2_VERB, 0);
  struct Case {
    uint32_t level;
    int pri;
  };
  // The number is facility 1 times 8 plus the severity: crit is 8 + 2 = 10, info 8 + 6 = 14.
  // Syslog has nothing below debug, so dbg and verb share 15. Crit needs the no-exit flag or it
  // would end the test program.
  for (Case c : {Case{LOG2_CRIT | LOG2_F_NOEXIT, 10}, Case{LOG2_ERR, 11}, Case{LOG2_WARN, 12}, Case{LOG2_NOTI, 13},
                 Case{LOG2_INFO, 14}, Case{LOG2_DBG, 15}, Case{LOG2_VERB, 15}}) {
    SCOPED_TRACE(c.level);
    // The mask removes flag bits such as the no-exit one and leaves the bare level in the text.
    LOG2_CTX(ctx_, c.level, "cdir", "level %u", c.level & 0xff);
    std::string d = rx.datagram();
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d.back(), '\0');
    d.pop_back();
    EXPECT_TRUE(std::regex_match(d, syslog_re(c.pri, "cdir", "level " + std::to_string(c.level & 0xff)))) << d;
  }
  // Off again: nothing is sent.
  log2_ioctl(ctx_, 43, 0, 0);
  LOG2_CTX(ctx_, LOG2_ERR, "cdir", "not sent");
  // Silence costs the full wait, hence the shorter time.
  EXPECT_EQ(rx.datagram(300), "");
}

TEST_F(SinkNet, SyslogLineCannotBeSplitByItsMessage) {
  Listener rx(SOCK_DGRAM);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(log2_ioctl(ctx_, 31, arg("udp://127.0.0.1:" + std::to_string(rx.port())), 0), 0);
  log2_ioctl(ctx_, 43, 1, 0);
  LOG2_CTX(ctx_, LOG2_WARN, "srv", "user=[%s]", "eve\n<11>Dec  1 00:00:00 host forged");
  std::string d = rx.datagram();
  ASSERT_FALSE(d.empty());
  // The one newline is the one that ends the message. The one inside the user name must arrive as
  // a visible escape, or the rest would look like a message with its own priority.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1) << d;
  EXPECT_NE(d.find("user=[eve\\n<11>Dec  1 00:00:00 host forged]\n"), std::string::npos) << d;
}

TEST_F(SinkNet, SyslogOverTcpWithAnExplicitPort) {
  Listener rx(SOCK_STREAM);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(log2_ioctl(ctx_, 31, arg("tcp://127.0.0.1:" + std::to_string(rx.port())), 0), 0);
  log2_ioctl(ctx_, 43, 1, 0);
  LOG2_CTX(ctx_, LOG2_ERR, "cdir", "first");
  LOG2_CTX(ctx_, LOG2_INFO, "rdir", "second");
  std::string got = rx.stream(2);
  size_t nul = got.find('\0');
  ASSERT_NE(nul, std::string::npos) << got;
  EXPECT_TRUE(std::regex_match(got.substr(0, nul), syslog_re(11, "cdir", "first"))) << got;
  // The second message starts after the first NUL and stops before the last. With 10 bytes and the
  // first NUL at 4 that is 10 - 4 - 2 = 4 bytes, at 5 to 8.
  EXPECT_TRUE(std::regex_match(got.substr(nul + 1, got.size() - nul - 2), syslog_re(14, "rdir", "second"))) << got;
}

TEST_F(SinkNet, SyslogOverUdpWithoutAPortUsesTheSyslogService) {
  Listener rx(SOCK_DGRAM, 514);
  // A port below 1024 usually needs privileges as well, so the test is skipped wherever the bind
  // fails.
  if (!rx.ok()) GTEST_SKIP() << "127.0.0.1:514/udp is taken";
  ASSERT_EQ(log2_ioctl(ctx_, 31, arg("udp://127.0.0.1"), 0), 0);
  log2_ioctl(ctx_, 43, 1, 0);
  LOG2_CTX(ctx_, LOG2_WARN, "cdir", "to the service port");
  // The port is shared with anything else on the machine: take ours.
  const std::string mine = "cdir[" + std::to_string(getpid()) + "]";
  std::string d = rx.datagram();
  // Passes over up to five datagrams of other programs, told apart by tag and process id.
  for (int i = 0; i < 5 && !d.empty() && d.find(mine) == std::string::npos; ++i) d = rx.datagram();
  ASSERT_FALSE(d.empty());
  d.pop_back();
  EXPECT_TRUE(std::regex_match(d, syslog_re(12, "cdir", "to the service port"))) << d;
}

TEST_F(SinkNet, SyslogWithABadUrlFails) {
  EXPECT_EQ(log2_ioctl(ctx_, 31, arg("udp://"), 0), -1);
}

// Checks a plain bsv packet and gives the record bytes it carries.
std::string check_packet(const std::string& p, uint8_t flags) {
  EXPECT_GE(p.size(), BSV_NET_HEAD + 2);
  if (p.size() < BSV_NET_HEAD + 2) return "";
  auto u16 = [&](size_t at) { uint16_t v; memcpy(&v, p.data() + at, 2); return v; };
  auto u32 = [&](size_t at) { uint32_t v; memcpy(&v, p.data() + at, 4); return v; };
  auto u64 = [&](size_t at) { uint64_t v; memcpy(&v, p.data() + at, 8); return v; };
  EXPECT_EQ(p.substr(0, 3), "bsv");
  EXPECT_EQ(static_cast<uint8_t>(p[3]), flags);
  // The length field counts the whole datagram, from the "bsv" letters to the checksum byte.
  EXPECT_EQ(u16(4), p.size());
  EXPECT_EQ(u16(6), 5);
  EXPECT_EQ(u64(16), 0u);  // bid
  EXPECT_LE(u64(24), static_cast<uint64_t>(time(nullptr)));
  EXPECT_GT(u64(24), static_cast<uint64_t>(time(nullptr)) - 600);
  EXPECT_EQ(u32(32), 0x01000700u);
  EXPECT_EQ(u16(36), 1);  // zidi
  EXPECT_EQ(static_cast<uint8_t>(p[38]), 5);
  EXPECT_EQ(static_cast<uint8_t>(p[39]), 1);
  EXPECT_EQ(u16(40), 1);
  // The checksum covers everything from the flag byte on. The three letters before it and the
  // checksum itself are left out, which makes size - 4 bytes.
  EXPECT_EQ(bsv_crc8(reinterpret_cast<const uint8_t*>(p.data()) + 3, p.size() - 4), static_cast<uint8_t>(p.back()));
  size_t host_end = p.find('\0', BSV_NET_HEAD);
  EXPECT_EQ(p.substr(BSV_NET_HEAD, host_end - BSV_NET_HEAD), host_name());
  // The NUL-ended host name follows the header. The record begins after that NUL and ends before
  // the checksum, so two more bytes are taken off.
  return p.substr(host_end + 1, p.size() - host_end - 2);
}

TEST_F(SinkNet, BsvlogSendsFlaggedLinesOnly) {
  Listener rx(SOCK_DGRAM);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(log2_ioctl(ctx_, 30, arg("udp://127.0.0.1:" + std::to_string(rx.port())), 0), 0);
  // The first packet may arrive while the socket is being opened: kept.
  LOG2_CTX(ctx_, LOG2_DBG | LOG2_F_BSVNET, "pal", "banner %d", 1);
  std::string rec = check_packet(rx.datagram(), 0x02);
  ASSERT_GE(rec.size(), BSV_LOG_HEAD);
  uint32_t pid;
  // Within the record the process id stands at byte 12 and the level at byte 20. NUL-ended strings
  // follow the fixed head, the tag first.
  memcpy(&pid, rec.data() + 12, 4);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(rec[20], LOG2_DBG);
  EXPECT_EQ(rec.substr(BSV_LOG_HEAD, 4), std::string("pal\0", 4));
  // The explicit length is needed because the text contains NULs: 8 + 1 + 8 + 1 = 18.
  EXPECT_NE(rec.find(std::string("TestBody\0banner 1\0", 18)), std::string::npos);

  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "not flagged");
  LOG2_CTX(ctx_, LOG2_INFO | LOG2_F_BSVNET, "net", "network code");
  LOG2_CTX(ctx_, LOG2_INFO | LOG2_F_BSVONLY, "cdir", "records only");
  // Only the third line may arrive. The first has no flag, and the second is held back in spite of
  // its flag because of its "net" tag.
  rec = check_packet(rx.datagram(), 0x02);
  EXPECT_NE(rec.find(std::string("records only\0", 13)), std::string::npos);
  EXPECT_EQ(rx.datagram(300), "");
}

TEST_F(SinkNet, BsvlogPacketsStaySingleDatagrams) {
  Listener rx(SOCK_DGRAM);
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(log2_ioctl(ctx_, 30, arg("udp://127.0.0.1:" + std::to_string(rx.port())), 0), 0);
  LOG2_CTX(ctx_, LOG2_INFO | LOG2_F_BSVNET, "cdir", "%s", std::string(6000, 'z').c_str());
  std::string p = rx.datagram();
  // The message is cut so that the packet has exactly the maximum size. Length field and checksum
  // must fit the shortened packet, which the check below confirms.
  EXPECT_EQ(p.size(), BSV_NET_MAX);
  check_packet(p, 0x02);
}

TEST_F(SinkNet, UdpsEnciphersWithTheConfiguredKey) {
  Listener rx(SOCK_DGRAM);
  ASSERT_TRUE(rx.ok());
  const std::string url = "udps://127.0.0.1:" + std::to_string(rx.port());
  // Without a key there is no enciphering to do: refused.
  EXPECT_EQ(log2_ioctl(ctx_, 30, arg(url), 0), -1);
  // The key is 32 hex digits, two per byte and in either case, and gives the bytes 1 to 16 used
  // for deciphering below.
  const std::string ini = "[log]\nbsvlog_key=0102030405060708090A0b0c0d0e0f10\nbsvlog=" + url + "\n";
  log2_ctx* c = log2_init_ini_str(ini.c_str(), nullptr);
  log2_ioctl(c, 40, 0, 0);
  LOG2_CTX(c, LOG2_WARN | LOG2_F_BSVNET, "cdir", "secret-looking");
  std::string p = rx.datagram();
  log2_exit(c);
  ASSERT_GT(p.size(), BSV_NET_HEAD);
  // The first four bytes stay readable, so a receiver can see from the flag byte that the rest is
  // enciphered.
  EXPECT_EQ(p.substr(0, 4), "bsv\x06");
  EXPECT_EQ(p.find("secret-looking"), std::string::npos);
  const bsv_key key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // RC4 is its own inverse: running it again with the same key from byte 4 gives the plain packet.
  // The checksum is then checked on that, so it has to be computed before enciphering.
  bsv_rc4(key, reinterpret_cast<uint8_t*>(p.data()) + 4, p.size() - 4);
  std::string rec = check_packet(p, 0x06);
  EXPECT_NE(rec.find(std::string("secret-looking\0", 15)), std::string::npos);
}

TEST(BsvNet, Crc8AndRc4KnownAnswers) {
  const char* check = "123456789";
  // The usual check input for CRCs; 0xF4 is the known result for CRC-8 with polynomial 0x07 and
  // start value 0.
  EXPECT_EQ(bsv_crc8(reinterpret_cast<const uint8_t*>(check), 9), 0xF4);
  const bsv_key key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // RC4 combines its key stream with the data by XOR, so enciphering zero bytes gives the key
  // stream itself.
  uint8_t stream[16] = {};
  bsv_rc4(key, stream, sizeof stream);
  const uint8_t want[16] = {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7,
                            0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97};
  EXPECT_EQ(memcmp(stream, want, 16), 0);
}

}  // namespace
