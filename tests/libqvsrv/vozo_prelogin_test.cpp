// Clients that connect and never log in: they are closed at the login
// deadline, one address cannot take every place, and before a login only
// small frames are read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"

namespace {

using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

Answer stat_root(Client& c) {
  return c.call(6, [](blob_buf& b) { b.add_string("path", "/"); }, {{"type", BLOB_ATTR_INT32}});
}

// A stat request whose path makes the body about `bytes` long: well formed,
// so a logged-in session answers it (with an error) and goes on.
std::string big_stat(size_t bytes) {
  blob_buf b;
  b.add_string("path", "/" + std::string(bytes, 'p'));
  return e2e::raw_frame(6, std::string(reinterpret_cast<const char*>(b.data()), b.len()));
}

class VozoPrelogin : public ::testing::Test {
 protected:
  std::unique_ptr<Vozo> start(std::vector<std::string> more) {
    std::vector<std::string> a{"root=" + root.path(), "anonymous=1", "level=dbg"};
    a.insert(a.end(), more.begin(), more.end());
    auto v = std::make_unique<Vozo>(a, true);
    EXPECT_GT(v->port(), 0);
    return v;
  }
  temp_dir root;
};

TEST_F(VozoPrelogin, ASessionThatNeverLogsInIsClosedAtTheDeadline) {
  auto v = start({"login_timeout_s=1"});
  Client silent(v->port());
  Client logged(v->port());
  ASSERT_EQ(logged.login1(":", "").status, VOZO_OK);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_within(4000));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 700);
  // A session that logged in is not bound by the deadline.
  usleep(300 * 1000);
  EXPECT_EQ(stat_root(logged).status, VOZO_OK);
  EXPECT_NE(v->stop().err.find("no login within 1 s"), std::string::npos);
}

TEST_F(VozoPrelogin, OneAddressCannotTakeEveryPlace) {
  auto v = start({"max_clients_per_ip=4"});
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 4; ++i) flood.push_back(std::make_unique<Client>(v->port(), 5000, "127.0.0.2"));
  usleep(200 * 1000);  // the daemon has accepted them all
  Client fifth(v->port(), 5000, "127.0.0.2");
  Answer a = fifth.login1(":", "");
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  EXPECT_NE(a.estr.find("too many clients"), std::string::npos) << a.estr;
  // Another address is served while the flood holds its places.
  Client other(v->port(), 5000, "127.0.0.1");
  ASSERT_EQ(other.login1(":", "").status, VOZO_OK);
  EXPECT_EQ(stat_root(other).status, VOZO_OK);
  EXPECT_NE(v->stop().err.find("4 sessions from this address already"), std::string::npos);
}

TEST_F(VozoPrelogin, BeforeALoginOnlySmallFramesAreRead) {
  auto v = start({});
  Client early(v->port());
  early.send_raw(big_stat(64 << 10));
  EXPECT_TRUE(early.closed_within(3000));
  // Logged in, the same request is answered and the session goes on.
  Client later(v->port());
  ASSERT_EQ(later.login1(":", "").status, VOZO_OK);
  later.send_raw(big_stat(64 << 10));
  EXPECT_FALSE(later.closed_within(500));
  EXPECT_NE(v->stop().err.find("before a login, session closed"), std::string::npos);
}

}  // namespace
