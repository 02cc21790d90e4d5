// Logins against a real vozo: the probe, both schemes, the gate before
// login, the delay and lock-out after failures, and that no password or
// login key ever reaches the log.
#include <gtest/gtest.h>

#include <chrono>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libqvsd/vozo_frame.h"
#include "libqvsrv/test_auth.h"

namespace {

using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

// Drives both login schemes of a live vozo and checks what a session may do before and after.
// Scheme one sends the user and a hashed password in a single command; scheme two fetches a
// challenge with command 90 and answers it with command 91. A statfs request serves as the test of
// whether the session is logged in. Most tests start their own daemon through args(), because
// delay, lock-out and log level are fixed at its start.
constexpr const char* kPass = "s3cret-Pa55";

class VozoLogin : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    // The first scheme is allowed here so that both can be tested; the
    // default refuses it (ReplayedDigestIsRefusedByDefault).
    std::vector<std::string> a{"root=" + root.path(), "users=" + users, "login_delay_ms=300", "login_plain=1"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  temp_dir root, etc;
  std::string users = etc.write("users.ini", std::string("[alice]\npasswd=") + kPass + "\n[bob]\npasswd=other\n", 0600);
};

// Second scheme: challenge, then the login key.
Answer login2(Client& c, const std::string& user, const std::string& pw) {
  Answer a = c.call(
      90,
      [&](blob_buf& b) {
        b.add_string("user", user);
        b.add_i32("ver", 1);
      },
      {{"ver", BLOB_ATTR_INT32}, {"cert", BLOB_ATTR_STRING}});
  // A refusal of the challenge itself is handed back, so the caller sees a failure of either step
  // in the same way.
  if (a.status != VOZO_OK) return a;
  std::string cert = blobmsg_get_string(a.tb[1]);
  EXPECT_EQ(cert.size(), 32u);
  // The key is made from user, password and this challenge, so it must go out on the connection
  // that asked for it.
  return c.call(91, [&](blob_buf& b) { b.add_string("lkey", e2e::lkey(user, pw, cert)); });
}

Answer statfs(Client& c) {
  return c.call(5, [](blob_buf& b) { b.add_string("path", "/"); }, {{"total_bytes", BLOB_ATTR_INT64}});
}

TEST_F(VozoLogin, ProbeFailsWithCodeOneThenBothSchemesWork) {
  Vozo v(args());
  Client c(v.port());
  // The failed probe must leave the session open: the same client goes on to be refused a statfs
  // and then logs in.
  Answer probe = c.login1(":", "");
  EXPECT_EQ(probe.status, VOZO_SRV_ERR);
  EXPECT_EQ(probe.eno, 1);
  Answer before = statfs(c);
  EXPECT_EQ(before.status, VOZO_SRV_ERR);
  EXPECT_EQ(before.estr, "login required");

  Answer ok1 = c.call(1, [](blob_buf& b) {
    b.add_string("user", "alice");
    b.add_string("passwd", e2e::sha_passwd(kPass));
  }, {{"os_type", BLOB_ATTR_INT32}});
  EXPECT_EQ(ok1.status, VOZO_OK) << ok1.estr;
  EXPECT_EQ(statfs(c).status, VOZO_OK);

  // A new client is needed, since the first is already logged in and its statfs would prove
  // nothing about scheme two.
  Client c2(v.port());
  EXPECT_EQ(login2(c2, "alice", kPass).status, VOZO_OK);
  EXPECT_EQ(statfs(c2).status, VOZO_OK);
}

TEST_F(VozoLogin, ResponsesCarryTheConfiguredProtocolByte) {
  for (int proto : {1, 2}) {
    SCOPED_TRACE(proto);
    Vozo v(args({"proto=" + std::to_string(proto)}));
    Client c(v.port());
    // The frame reader keeps byte 2 of the first response: read it raw.
    c.send_raw(e2e::raw_frame(1, [] {
      blob_buf b;
      b.add_string("user", ":");
      b.add_string("passwd", "");
      return std::string(reinterpret_cast<const char*>(b.data()), b.len());
    }()));
    char head[4] = {};
    ASSERT_EQ(recv(c.fd(), head, 4, MSG_WAITALL), 4);
    EXPECT_EQ(head[0], 'Q');
    EXPECT_EQ(head[1], 'V');
    EXPECT_EQ(head[2], proto);
  }
}

TEST_F(VozoLogin, AnonymousProbeSucceeds) {
  Vozo v({"root=" + root.path(), "anonymous=1"});
  Client c(v.port());
  Answer probe = c.call(1, [](blob_buf& b) {
    b.add_string("user", ":");
    b.add_string("passwd", "");
  }, {{"os_type", BLOB_ATTR_INT32}});
  EXPECT_EQ(probe.status, VOZO_OK) << probe.estr;
  EXPECT_EQ(statfs(c).status, VOZO_OK);
}

TEST_F(VozoLogin, WrongCredentialsFailAfterTheDelay) {
  // The high limit keeps these failures from locking the address, which would change the error
  // text checked below.
  Vozo v(args({"lock_failures=100"}));
  struct Case {
    const char* user;
    const char* pw;
    int scheme;
  } cases[] = {
      {"alice", "wrong", 1}, {"alice", "wrong", 2}, {"nobody", kPass, 1},
      {"nobody", kPass, 2},  {"bob", kPass, 1},     {"alice", "", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.pw + " scheme " + std::to_string(k.scheme));
    Client c(v.port());
    auto t0 = std::chrono::steady_clock::now();
    // The empty password is sent as an empty field, not as the hash of an empty string.
    Answer a = k.scheme == 1 ? c.login1(k.user, *k.pw ? e2e::sha_passwd(k.pw) : "") : login2(c, k.user, k.pw);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_NE(a.estr.find("login failed"), std::string::npos) << a.estr;
    EXPECT_GE(ms, 300);
    EXPECT_EQ(statfs(c).status, VOZO_SRV_ERR);  // still not logged in
  }
}

TEST_F(VozoLogin, ReplayedDigestIsRefusedByDefault) {
  // Whoever saw alice's first-scheme digest once holds it for good: a
  // server that was not told to accept that scheme refuses it unchecked.
  Vozo v(args({"login_plain=0"}));
  Client c(v.port());
  Answer replay = c.login1("alice", e2e::sha_passwd(kPass));
  EXPECT_EQ(replay.status, VOZO_SRV_ERR);
  EXPECT_NE(replay.estr.find("does not accept the first login scheme"), std::string::npos) << replay.estr;
  EXPECT_EQ(statfs(c).status, VOZO_SRV_ERR);
  Client c2(v.port());
  EXPECT_EQ(login2(c2, "alice", kPass).status, VOZO_OK);
}

TEST_F(VozoLogin, LoginKeyAnswersOneChallengeOnly) {
  Vozo v(args());
  Client c(v.port());
  // No command 90 came first, so there is nothing to answer. The text tells this refusal from that
  // of a wrong key.
  Answer a = c.call(91, [](blob_buf& b) { b.add_string("lkey", std::string(40, '0')); });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  EXPECT_EQ(a.estr, "no login challenge pending");
}

TEST_F(VozoLogin, FailuresLockTheAddressForAWhile) {
  Vozo v(args({"lock_failures=3", "lock_window_s=60", "lock_time_s=2", "login_delay_ms=20"}));
  // Each guess comes over a new connection, so the count must belong to the address and not to the
  // session.
  for (int i = 0; i < 3; ++i) {
    Client c(v.port());
    EXPECT_EQ(c.login1("alice", e2e::sha_passwd("guess" + std::to_string(i))).status, VOZO_SRV_ERR);
  }
  // Locked: even the right password is refused, by either scheme.
  Client c(v.port());
  Answer locked = c.login1("alice", e2e::sha_passwd(kPass));
  EXPECT_EQ(locked.status, VOZO_SRV_ERR);
  EXPECT_NE(locked.estr.find("too many failed logins"), std::string::npos) << locked.estr;
  EXPECT_EQ(login2(c, "alice", kPass).status, VOZO_SRV_ERR);
  // After the lock time it works again.
  sleep(3);
  Client later(v.port());
  Answer ok = later.login1("alice", e2e::sha_passwd(kPass));
  EXPECT_EQ(ok.status, VOZO_OK) << ok.estr;
}

TEST_F(VozoLogin, AGoodAccountGivesNoFreeGuessesAtAnother) {
  Vozo v(args({"lock_failures=3", "lock_window_s=60", "lock_time_s=60", "login_delay_ms=0"}));
  // Between guesses of bob's password, alice logs in with hers: her
  // successes must not clear the count of this address or of bob.
  for (int i = 0; i < 3; ++i) {
    Client ok(v.port());
    EXPECT_EQ(login2(ok, "alice", kPass).status, VOZO_OK) << i;
    Client guess(v.port());
    EXPECT_EQ(login2(guess, "bob", "guess" + std::to_string(i)).status, VOZO_SRV_ERR);
  }
  Client c(v.port());
  Answer locked = login2(c, "bob", "other");
  EXPECT_EQ(locked.status, VOZO_SRV_ERR);
  EXPECT_NE(locked.estr.find("too many failed logins"), std::string::npos) << locked.estr;
}

TEST_F(VozoLogin, FailuresSpreadBeyondTheWindowDoNotLock) {
  Vozo v(args({"lock_failures=2", "lock_window_s=1", "lock_time_s=60", "login_delay_ms=0"}));
  Client c(v.port());
  EXPECT_EQ(c.login1("alice", e2e::sha_passwd("x")).status, VOZO_SRV_ERR);
  // After 1.2 s the first failure has left the one-second window, so the second counts as one, not
  // two. Were both counted, the 60-second lock would refuse the right password below.
  usleep(1200 * 1000);
  EXPECT_EQ(c.login1("alice", e2e::sha_passwd("y")).status, VOZO_SRV_ERR);
  EXPECT_EQ(c.login1("alice", e2e::sha_passwd(kPass)).status, VOZO_OK);
}

TEST_F(VozoLogin, NoSecretInTheMostVerboseLog) {
  Vozo v(args({"level=verb", "login_delay_ms=0"}), true);
  // Holds hashed forms as well as plain ones, and also bob's password, which is never sent but
  // stands in the users file.
  std::vector<std::string> secrets{kPass, e2e::sha_passwd(kPass), "other", e2e::sha_passwd("wrong-pw"), "wrong-pw"};
  {
    Client c(v.port());
    c.login1(":", "");
    c.login1("alice", e2e::sha_passwd("wrong-pw"));
    c.login1("alice", e2e::sha_passwd(kPass));
    Client c2(v.port());
    Answer chal = c2.call(90, [](blob_buf& b) {
      b.add_string("user", "alice");
      b.add_i32("ver", 1);
    }, {{"ver", BLOB_ATTR_INT32}, {"cert", BLOB_ATTR_STRING}});
    ASSERT_EQ(chal.status, VOZO_OK);
    // The exchange is written out instead of calling login2, because the key depends on the
    // challenge and has to join the list.
    std::string key = e2e::lkey("alice", kPass, blobmsg_get_string(chal.tb[1]));
    secrets.push_back(key);
    EXPECT_EQ(c2.call(91, [&](blob_buf& b) { b.add_string("lkey", key); }).status, VOZO_OK);
    Client c3(v.port());
    EXPECT_EQ(login2(c3, "alice", "wrong-pw").status, VOZO_SRV_ERR);
  }
  e2e::Result& r = v.stop();
  EXPECT_EQ(r.status, 0);
  // Without this check an empty log would pass the search for secrets below.
  EXPECT_NE(r.err.find("login user=[alice]"), std::string::npos) << "the log is not there at all";
  for (const std::string& s : secrets) EXPECT_EQ(r.err.find(s), std::string::npos) << s;
}

}  // namespace
