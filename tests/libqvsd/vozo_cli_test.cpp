// The client context against the in-test server over real loopback
// sockets: both login schemes and the probe, codec selection, server
// information, block size, version gate, reconnect, abort, and the stat,
// statfs and owner calls. No secret may appear in any log line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log_capture.h"
#include "libpal/basic/clock.h"
#include "libqvsd/vozo_cli.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_stat.h"
#include "libqvsd/vozo_login.h"
#include "libqvsd/vozo_version.h"
#include "test_server.h"

namespace {

// Returns a copy taken under the server's mutex, so a test can index and compare the commands with
// no lock held while the server may still be recording more. Indexing is unchecked, so tests
// assert that the connect succeeded before they rely on a position.
std::vector<int> seen(test_server& s) {
  std::lock_guard g(s.mu);
  return s.cmds;
}

TEST(VozoCliTest, SecondSchemeLoginThenCodecInfoAndRoundTrip) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  // probe (1), scheme two (90, 91), codec (20), info (4); the round trip
  // comes from the codec's exchange: the block size costs no request.
  EXPECT_EQ(seen(s), (std::vector<int>{1, 90, 91, 20, 4}));
  EXPECT_GT(c->rtt_us, 0);
  const int bs = vozo_cli_block_size(c.get());
  // Asked twice on purpose: the value must stay the same, and the unchanged command list below
  // shows that neither call sent a request.
  EXPECT_EQ(vozo_cli_block_size(c.get()), bs);
  EXPECT_EQ(seen(s), (std::vector<int>{1, 90, 91, 20, 4}));
  EXPECT_EQ(s.pack, "lz4");
  EXPECT_STREQ(c->pack.name, "lz4");
  EXPECT_EQ(c->ver, "1.9.0");
  EXPECT_EQ(c->log_file, "/var/log/v.log");
  EXPECT_TRUE(c->has_v153 && c->has_v164 && c->has_v182 && c->has_v185);
  // Loopback is usually below 2 ms, but a loaded machine may be slower.
  EXPECT_TRUE(bs == 0x200000 || bs == 0x40000) << bs;
  EXPECT_EQ(c->chan.peer_proto, 2);
  // Forty characters is a SHA-1 in hex: 20 bytes at two digits each.
  EXPECT_EQ(c->lkey.size(), 40u);
  vozo_cli_exit(std::move(c));
}

TEST(VozoCliTest, ASharedBlockSizeSkipsTheRoundTripMeasurement) {
  test_server s;
  s.start();
  errp e;
  auto share = std::make_shared<vozo_bs_share>();
  // Differs from both sizes a measurement can give here (0x200000 and 0x40000), so reading 0x4000
  // back proves that the value came from the share. It has to be set before the connect.
  share->bs = 0x4000;
  auto c = vozo_cli_connect_bs(s.url().c_str(), share, &e);
  ASSERT_NE(c, nullptr) << e.msg;
  // probe (1), scheme two (90, 91), codec (20), info (4), and no no-op.
  EXPECT_EQ(seen(s), (std::vector<int>{1, 90, 91, 20, 4}));
  {
    // The codes are read straight from the server, so its mutex is needed. seen() locks the same
    // mutex, hence the inner block that ends the guard before the next call.
    std::lock_guard g(s.mu);
    // The codec choice and the no-op both travel as command 20; only the code tells them apart. A
    // single entry means that the one 20 in the list was the codec.
    EXPECT_EQ(s.codes, std::vector<int>{VOZO_CODE_SET_PACK});
  }
  EXPECT_EQ(vozo_cli_block_size(c.get()), 0x4000);
  EXPECT_EQ(seen(s), (std::vector<int>{1, 90, 91, 20, 4}));
  EXPECT_EQ(c->ver, "1.9.0");
  vozo_cli_exit(std::move(c));
}

TEST(VozoCliTest, FirstSchemeForProtocolOneServersOnlyWhenAsked) {
  test_server s;
  s.proto = 1;
  s.start();
  errp e;
  auto c = vozo_cli_connect((s.url() + "?login=plain").c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  EXPECT_EQ(seen(s)[0], 1);
  // The first scheme's login uses the same command number as the probe, so it shows up as a second
  // 1 where scheme two would give 90.
  EXPECT_EQ(seen(s)[1], 1);
  EXPECT_EQ(c->os_type, 1);
}

TEST(VozoCliTest, NoReplayableDigestUnlessTheUrlAllowsIt) {
  // A protocol-1 server, or a relay that makes one look like it: the
  // client says why and sends nothing but the probe.
  test_server s;
  s.proto = 1;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(e.msg.find("add login=plain"), std::string::npos) << e.msg;
  EXPECT_EQ(seen(s), std::vector<int>{1});
}

TEST(VozoCliTest, ServerThatAcceptsTheProbeNeedsNoLogin) {
  test_server s;
  s.anonymous = true;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url("bob:whatever@").c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  EXPECT_EQ(seen(s)[1], 20);  // straight to the codec
}

TEST(VozoCliTest, WrongPasswordFailsAndNoSecretIsLogged) {
  for (uint8_t proto : {1, 2}) {
    SCOPED_TRACE(proto);
    test_server s;
    s.proto = proto;
    s.start();
    int old = log2_get_level(nullptr);
    log2_set_level(nullptr, LOG2_VERB);
    log_capture cap;
    errp e;
    // Without login=plain the protocol-1 pass would stop after the probe with the hint to add it,
    // and the login failure checked below would never be reached.
    auto c = vozo_cli_connect((s.url("alice:Wr0ngPass@") + "?read_timeout=5&login=plain").c_str(), &e);
    // The level was changed outside this test's own objects, so it is put back right after the
    // connect, before any check can leave the test early.
    log2_set_level(nullptr, old);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.msg, "127.0.0.1:" + std::to_string(s.port) + ": login failed");
    std::string all = cap.joined();
    // An empty capture would let every search below pass without proving anything.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find("Wr0ngPass"), std::string::npos) << all;
    EXPECT_EQ(all.find(vozo_passwd_digest("Wr0ngPass")), std::string::npos);
    // The digest without its first five characters is searched for as well, so logging just the
    // rest of it is caught too.
    EXPECT_EQ(all.find(vozo_passwd_digest("Wr0ngPass").substr(5)), std::string::npos);
  }
}

TEST(VozoCliTest, SuccessfulLoginLogsNoSecretAtTheMostVerboseLevel) {
  test_server s;
  s.start();
  int old = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  log_capture cap;
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  log2_set_level(nullptr, old);
  ASSERT_NE(c, nullptr) << e.msg;
  std::string all = cap.joined();
  // A line known to be logged at connect shows that the capture worked, which gives the absence
  // checks below their meaning.
  EXPECT_NE(all.find("block_size="), std::string::npos) << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  // Searches for the actual key of this session. An empty key would be found at position 0 and
  // fail, so this also shows that one was set.
  EXPECT_EQ(all.find(c->lkey), std::string::npos) << all;
  EXPECT_EQ(all.find("alice:"), std::string::npos) << all;
}

TEST(VozoCliTest, CodecFromTheUrlAndBadTimeoutsFixed) {
  test_server s;
  s.start();
  log_capture cap;
  errp e;
  auto c = vozo_cli_connect((s.url() + "?pack=none&read_timeout=0&write_timeout=601").c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  EXPECT_EQ(s.pack, "none");
  EXPECT_EQ(c->pack.number, 0);
  // An out-of-range timeout is replaced by a fixed value, not moved to the nearest limit: 0
  // becomes 15 s rather than 1, and 601 becomes 8 s rather than 600. The context keeps
  // milliseconds.
  EXPECT_EQ(c->read_timeout_ms, 15000);
  EXPECT_EQ(c->write_timeout_ms, 8000);
  EXPECT_TRUE(cap.has("[read_timeout]=0 < min=1 fix=15")) << cap.joined();
  EXPECT_TRUE(cap.has("[write_timeout]=601 > max=600 fix=8")) << cap.joined();
}

TEST(VozoCliTest, BlockSizeFromTheConnectOrOneNoop) {
  test_server slow;
  slow.rtt_delay_ms = 5;
  slow.start();
  errp e;
  auto d = vozo_cli_connect(slow.url().c_str(), &e);
  ASSERT_NE(d, nullptr) << e.msg;
  // The round trip is kept in microseconds, so a 5 ms delay in the server must measure at least
  // 5000. That is above the 2 ms limit, hence the smaller block.
  EXPECT_GE(d->rtt_us, 5000);
  EXPECT_EQ(vozo_cli_block_size(d.get()), 0x40000);
  // A context without a measurement times one no-op, which a server that
  // does not know it answers too.
  test_server s;
  s.know_noop = false;
  s.start();
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  // Zero means not measured yet, so the next block size call has to time a request itself: the
  // last 20 in the list below.
  c->rtt_us = 0;
  EXPECT_EQ(vozo_cli_block_size(c.get()), 0x200000);
  EXPECT_EQ(seen(s), (std::vector<int>{1, 90, 91, 20, 4, 20}));
}

TEST(VozoCliTest, VersionGateAndFeatureFlags) {
  struct row {
    const char* ver;
    bool v153, v182, endpoint_ok;
  };
  // The rows stand on both sides of each limit, such as 1.5.2 and 1.5.3, or 1.7.8 and 1.7.9.
  // 1.10.0 catches a comparison as text, which would put it before 1.5.2.
  const row rows[] = {
      {"1.5.2", false, false, false}, {"1.5.3", true, false, false}, {"1.7.8", true, false, false},
      {"1.7.9", true, false, true},   {"1.8.2", true, true, true},   {"1.10.0", true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ver);
    test_server s;
    s.version = r.ver;
    s.start();
    errp e;
    auto c = vozo_cli_connect(s.url().c_str(), &e);
    ASSERT_NE(c, nullptr) << e.msg;
    EXPECT_EQ(c->has_v153, r.v153);
    EXPECT_EQ(vozo_cli_has_v182(c.get()), r.v182);
    EXPECT_EQ(vozo_cli_need_ver(c.get(), VOZO_VER_ENDPOINT) == 0, r.endpoint_ok);
    if (!r.endpoint_ok) {
      EXPECT_EQ(c->err.code, VERR_NOT_IMPLEMENTED);
      EXPECT_EQ(c->err.msg, "not supported, please upgrade qvsd to the latest version");
    }
    std::string path;
    EXPECT_EQ(vozo_cli_log_path(c.get(), &path) == 0, r.v182);
    // A stat by path uses 7 from 1.5.3 on, 6 before.
    os_dirent d;
    // The result is ignored; only the command number sent matters. It must be the last request
    // before the check, which looks at the end of the list.
    vozo_cli_stat_bin(c.get(), "/", false, &d);
    EXPECT_EQ(seen(s).back(), r.v153 ? 7 : 6);
  }
}

TEST(VozoCliTest, VersionNumbers) {
  EXPECT_EQ(vozo_ver_num("1.2.3.4"), (1ull << 48) | (2ull << 32) | (3ull << 16) | 4);
  EXPECT_EQ(vozo_ver_num("1.8"), (1ull << 48) | (8ull << 32));
  EXPECT_LT(vozo_ver_num("1.9.0"), vozo_ver_num("1.10.0"));
  EXPECT_EQ(vozo_ver_num(""), 0u);
}

TEST(VozoCliTest, StatStatfsAndOwners) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  os_dirent d;
  ASSERT_EQ(vozo_cli_stat(c.get(), "/", 0, &d), 0) << c->err.msg;
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.mode, 16877u);
  EXPECT_EQ(d.mtime.sec, 20);
  EXPECT_EQ(d.mtime.nsec, 2);
  EXPECT_EQ(d.ino, 77);
  EXPECT_EQ(d.name, "root");
  // The request text is the path, a tab and the flags argument, here 0.
  EXPECT_EQ(s.texts.back(), "/\t0");
  os_statfs_rec fs;
  std::string vol;
  ASSERT_EQ(vozo_cli_statfs(c.get(), "/", &fs, &vol), 0) << c->err.msg;
  EXPECT_EQ(fs.fs_type, "ext2/ext3");
  EXPECT_EQ(fs.name_max, 255u);
  EXPECT_EQ(fs.total_bytes, 3000);
  EXPECT_EQ(vol.size(), 255u);
  // Starts away from the expected 0, so the check below shows that the call really wrote the id.
  uint32_t id = 9;
  ASSERT_EQ(vozo_cli_owner_id(c.get(), "uid", "root", &id), 0) << c->err.msg;
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(vozo_cli_owner_id(c.get(), "uid", "nobody-here", &id), -1);
  EXPECT_EQ(c->err.code, 2);
  EXPECT_EQ(c->err.msg, "no such user");
  // An unknown command keeps the session.
  EXPECT_EQ(vozo_cli_stat_bin(c.get(), "/", true, &d), -1);
  EXPECT_EQ(c->err.msg, "unsupported");
  // Still answered after two refused requests on the same connection; the volume output may be
  // null.
  EXPECT_EQ(vozo_cli_statfs(c.get(), "/", &fs, nullptr), 0);
}

TEST(VozoCliTest, ReconnectLogsInAgain) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  size_t before = seen(s).size();
  ASSERT_EQ(vozo_cli_reconnect(c.get()), 0) << c->err.msg;
  std::vector<int> after = seen(s);
  // Probe and scheme two make at least three new commands (1, 90, 91). The assertion also keeps
  // the indexing below within the list.
  ASSERT_GE(after.size(), before + 3);
  EXPECT_EQ(after[before], 1);
  EXPECT_EQ(after[before + 1], 90);
  os_statfs_rec fs;
  EXPECT_EQ(vozo_cli_statfs(c.get(), "/", &fs, nullptr), 0) << c->err.msg;
}

TEST(VozoCliTest, AbortFromAnotherThreadEndsAWaitAtOnce) {
  test_server s;
  s.start();
  errp e;
  auto c = vozo_cli_connect((s.url() + "?read_timeout=30").c_str(), &e);
  ASSERT_NE(c, nullptr) << e.msg;
  // Set only after the connect, or the login's own exchanges would be slowed too. With a 3 s reply
  // and a 30 s read timeout, an end within 1.5 s can only come from the abort.
  s.rtt_delay_ms = 3000;
  std::thread t([&] {
    // Gives the main thread time to send its request and start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    vozo_cli_abort(c.get());
  });
  int64_t t0 = os_clock_ms();
  int st = cli_file_ioctl(c.get(), 0, 10002, "");
  // Joined before any check: the thread uses the context by reference, and destroying a thread
  // that is still joinable ends the program.
  t.join();
  EXPECT_EQ(st, VOZO_NET_ERR);
  // The call itself returns just a network error; turning the status into an error is what brings
  // out that the user cancelled.
  vozo_cli_set_last_error(c.get(), st);
  EXPECT_EQ(c->err.code, VERR_CANCELLED_BY_USER);
  EXPECT_LT(os_clock_ms() - t0, 1500);
}

TEST(VozoCliTest, ConnectFailures) {
  errp e;
  EXPECT_EQ(vozo_cli_connect("qvp://127.0.0.1:1/", &e), nullptr);
  EXPECT_EQ(e.code, -461);
  EXPECT_EQ(vozo_cli_connect("ftp://127.0.0.1:1/", &e), nullptr);
  EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
}

TEST(VozoCliTest, StatusToErrorTable) {
  // Needs no connection: the error is built from the status and the fields of the context alone.
  vozo_cli c;
  struct row {
    int st;
    int code;
    const char* text;
  };
  const row rows[] = {
      {0, 0, ""},
      {1, -400, "read data net error"},
      {2, -466, "read data content error"},
      {8, -466, "read data content error"},
      {3, -40, "read data timeout"},
      {5, -8, "memory allocation failed"},
      {42, -1, "unkown error=42"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.st);
    vozo_cli_set_last_error(&c, r.st);
    EXPECT_EQ(c.err.code, r.code);
    EXPECT_EQ(c.err.msg, r.text);
  }
  // Status 4 has no fixed text in this test: its code and message are taken from last_error and
  // last_error_str.
  c.last_error = 2;
  c.last_error_str = "gone";
  vozo_cli_set_last_error(&c, 4);
  EXPECT_EQ(c.err.code, 2);
  EXPECT_EQ(c.err.msg, "gone");
}

}  // namespace
