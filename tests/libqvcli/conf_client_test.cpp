// Client profiles: reading profiles, building their URLs, resolving
// "///name/path?query" endpoints, time-outs, editing, and the warning about
// profile files other users can read.
#include "libqvcli/conf_client.h"
#include "libnet/url_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qvcli_test_util.h"

using qvcli_test::LogCapture;
using qvcli_test::TempDir;

namespace {

// Written as qv_client.ini before each ConfClient test. Sections named "session/NAME" are profiles
// and [conf] holds general settings, such as the read_timeout that the time-out test expects. The
// "noip" and "odd" profiles exist to make resolving fail.
const char* kProfiles =
    "[conf]\n"
    "read_timeout=30\n"
    "[session/prod]\n"
    "prot=qvp\n"
    "ip=127.0.0.5\n"
    "use_ssl=1\n"
    "port=QVPS_DEF_PORT\n"
    "user=bob\n"
    "proxy=px\n"
    "[session/v6]\n"
    "prot=qvp\n"
    "ip=fe80__1\n"
    "port=9000\n"
    "user=alice\n"
    "pwd=S3cretPw\n"
    "[session/home]\n"
    "prot=loc\n"
    "[session/lan]\n"
    "prot=net\n"
    "[session/noip]\n"
    "prot=qvp\n"
    "[session/odd]\n"
    "prot=ftp\n"
    "[session/pinned]\n"
    "prot=qvp\n"
    "ip=127.0.0.1\n"
    "use_ssl=1\n"
    "port=7001\n"
    "ca_file=/etc/zidi/ca.pem\n"
    "tls_pin=AB:cd:01\n";

// The library keeps its chosen directory and QV_CACHE as process-wide state, so each test points
// it at its own temporary directory again and leaves the variable unset.
class ConfClient : public ::testing::Test {
 protected:
  // QV_CACHE has to go before the directory is set, because a value already in the environment
  // wins over the configured one and would carry over into this test.
  void SetUp() override {
    unsetenv("QV_CACHE");
    dir_.write("qv_client.ini", kProfiles);
    ASSERT_EQ(conf_client_dir_set(dir_.path().c_str()), 0);
  }
  void TearDown() override { unsetenv("QV_CACHE"); }

  // Starting from "unset" shows up a call that reports success without writing its result.
  static std::string resolve(const char* text) {
    std::string out = "unset";
    errp e;
    EXPECT_EQ(conf_client_url_resolve(text, &out, &e), 0) << errp_str(&e);
    return out;
  }

  TempDir dir_;
};

// For "///prod/data/in?pack=lz4", use_ssl=1 selects qvps, the default port name is dropped, and
// the profile's proxy goes in front of the endpoint's own query. A missing path becomes "/". Local
// profiles reduce to the bare path, and text that names no profile passes through, apart from
// trimming blanks and quotes and turning backslashes into slashes.
TEST_F(ConfClient, ResolvesProfileEndpoints) {
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"///prod/data/in?pack=lz4", "qvps://bob@127.0.0.5/data/in?proxy=px&pack=lz4"},
      {"///prod", "qvps://bob@127.0.0.5/?proxy=px"},
      {"///pinned/d", "qvps://127.0.0.1:7001/d?ca_file=/etc/zidi/ca.pem&tls_pin=AB:cd:01"},
      {"///v6/x/y", "qvp://alice:S3cretPw@[fe80::1]:9000/x/y"},
      {"///home/tmp/x", "/tmp/x"},
      {"  \"///home/tmp/x\"  ", "/tmp/x"},
      {"///home/a\\b", "/a/b"},
      {"///lan/share", "net://lan/share"},
      {"qvp://h:1/p?a=b", "qvp://h:1/p?a=b"},
      {" 'C:\\dir\\sub' ", "C:/dir/sub"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(resolve(c.endpoint), c.url);
  }
}

TEST_F(ConfClient, ResolveFailures) {
  std::string out;
  errp e;
  EXPECT_EQ(conf_client_url_resolve("///nobody/x", &out, &e), -1);
  EXPECT_EQ(std::string(errp_str(&e)), "'nobody' does not exist in " + dir_.file("qv_client.ini"));
  EXPECT_EQ(conf_client_url_resolve("///noip/x", &out, &e), -1);
  EXPECT_STREQ(errp_str(&e), "Failed to get ip");
  EXPECT_EQ(conf_client_url_resolve("///odd/x", &out, &e), -1);
  EXPECT_STREQ(errp_str(&e), "Unsupported protocol [ftp]");
  // Profile names are case-sensitive.
  EXPECT_EQ(conf_client_url_resolve("///Prod/x", &out, &e), -1);
}

TEST_F(ConfClient, GetInfoReadsDefaults) {
  client_profile p;
  ASSERT_EQ(conf_client_get_info("prod", &p, nullptr), 0);
  EXPECT_EQ(p.type, CLIENT_PROFILE_REMOTE);
  EXPECT_EQ(p.name, "prod");
  EXPECT_EQ(p.use_ssl, 1);
  EXPECT_EQ(p.host, "127.0.0.5");
  // The port stays the symbolic text here; it is only compared with the scheme's default when the
  // URL is built.
  EXPECT_EQ(p.port, "QVPS_DEF_PORT");
  EXPECT_EQ(p.user, "bob");
  EXPECT_EQ(p.pwd, "");
  // The profile sets none of bs, fmod and dmod, so these three are the built-in defaults.
  EXPECT_EQ(p.bs, "2M");
  EXPECT_EQ(p.fmod, "644");
  EXPECT_EQ(p.dmod, "755");
  EXPECT_EQ(p.proxy, "px");
  ASSERT_EQ(conf_client_get_info("home", &p, nullptr), 0);
  EXPECT_EQ(p.type, CLIENT_PROFILE_LOCAL);
  ASSERT_EQ(conf_client_get_info("lan", &p, nullptr), 0);
  EXPECT_EQ(p.type, CLIENT_PROFILE_NETWORK);
  EXPECT_EQ(conf_client_get_info("missing", &p, nullptr), -1);
}

TEST_F(ConfClient, UnreadableProfileFileFails) {
  // The directory was accepted while the file existed. Removing the file afterwards makes the
  // lookup fail, because the profile file is opened again for the call.
  ASSERT_EQ(unlink(dir_.file("qv_client.ini").c_str()), 0);
  client_profile p;
  errp e;
  testing::internal::CaptureStderr();
  EXPECT_EQ(conf_client_get_info("prod", &p, &e), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "iniparser: cannot open " + dir_.file("qv_client.ini") + "\n");
  EXPECT_EQ(std::string(errp_str(&e)), "conf_load [" + dir_.file("qv_client.ini") + "] failed");
}

TEST(ConfClientUrl, ProfileToUrl) {
  // Sets only the fields that shape the authority part of the URL; the others keep the defaults of
  // client_profile.
  auto remote = [](uint8_t ssl, const char* host, const char* port, const char* user, const char* pwd) {
    client_profile p;
    p.type = CLIENT_PROFILE_REMOTE;
    p.use_ssl = ssl;
    p.host = host;
    p.port = port;
    p.user = user;
    p.pwd = pwd;
    return conf_client_to_url(p);
  };
  EXPECT_EQ(remote(0, "h", "QVP_DEF_PORT", "", ""), "qvp://h");
  // A default port name is dropped only when it belongs to the scheme in use. QVP_DEF_PORT with
  // qvps, or QVPS_DEF_PORT with qvp, stays in the URL as text.
  EXPECT_EQ(remote(1, "h", "QVP_DEF_PORT", "", ""), "qvps://h:QVP_DEF_PORT");
  EXPECT_EQ(remote(0, "h", "QVPS_DEF_PORT", "", ""), "qvp://h:QVPS_DEF_PORT");
  // A use_ssl of 2 also selects qvps, but unlike 1 in the "prod" profile it keeps the
  // QVPS_DEF_PORT text.
  EXPECT_EQ(remote(2, "h", "QVPS_DEF_PORT", "", ""), "qvps://h:QVPS_DEF_PORT");
  EXPECT_EQ(remote(0, "h", "", "u", "p"), "qvp://u:p@h");
  EXPECT_EQ(remote(0, "fe80__1", "", "u", ""), "qvp://u@[fe80::1]");
  // Each underscore in the host stands for a colon, so 2001_db8__5 becomes 2001:db8::5. The
  // brackets keep the address apart from the port.
  EXPECT_EQ(remote(0, "2001_db8__5", "81", "", ""), "qvp://[2001:db8::5]:81");

  client_profile p;
  p.type = CLIENT_PROFILE_REMOTE;
  p.host = "h";
  // The "&" must be escaped, or "co" would be read as a separate query parameter.
  p.proxy = "my proxy&co";
  EXPECT_EQ(conf_client_to_url(p), "qvp://h?proxy=my%20proxy%26co");
  p.type = CLIENT_PROFILE_NETWORK;
  p.name = "lan";
  EXPECT_EQ(conf_client_to_url(p), "net://lan");
  p.type = CLIENT_PROFILE_LOCAL;
  EXPECT_EQ(conf_client_to_url(p), "loc://");
  p.type = 0;
  EXPECT_EQ(conf_client_to_url(p), "");
}

TEST_F(ConfClient, TimeoutsFillOnlyWhatTheUrlLacks) {
  std::string url = "qvp://h/x?read_timeout=3";
  ASSERT_EQ(conf_client_apply_timeouts(&url), 0);
  // The URL's own 3 beats the 30 from [conf]. The other two are in neither place, so the built-in
  // 6 and 8 are appended.
  EXPECT_EQ(url, "qvp://h/x?read_timeout=3&connect_timeout=6&write_timeout=8");
  url = "qvp://h/x";
  ASSERT_EQ(conf_client_apply_timeouts(&url), 0);
  EXPECT_EQ(url, "qvp://h/x?connect_timeout=6&read_timeout=30&write_timeout=8");
  // Without a profile file the built-in values apply.
  ASSERT_EQ(unlink(dir_.file("qv_client.ini").c_str()), 0);
  url = "qvp://h/x";
  // Captures what is printed about the missing file. The capture must be ended by
  // GetCapturedStderr before another one can start.
  testing::internal::CaptureStderr();
  ASSERT_EQ(conf_client_apply_timeouts(&url), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(url, "qvp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(ConfClient, DirectorySetPublishesEnvironment) {
  EXPECT_EQ(conf_client_file(), dir_.file("qv_client.ini"));
  EXPECT_EQ(conf_client_proxy_file(), dir_.file("qv_proxy.ini"));
  EXPECT_STREQ(getenv("QV_PROXY_FILE"), dir_.file("qv_proxy.ini").c_str());
  EXPECT_EQ(getenv("QV_CACHE"), nullptr);  // no cache_dir configured

  TempDir other;
  other.write("qv_client.ini", "[conf]\ncache_dir=/var/cache/q\n");
  ASSERT_EQ(conf_client_dir_set(other.path().c_str()), 0);
  EXPECT_STREQ(getenv("QV_CACHE"), "/var/cache/q");
  EXPECT_EQ(conf_client_get_conf_str("cache_dir"), "/var/cache/q");
  // From here the environment and the file disagree: the environment value is returned, and
  // setting the directory again must not overwrite it.
  setenv("QV_CACHE", "/env/wins", 1);
  EXPECT_EQ(conf_client_get_conf_str("cache_dir"), "/env/wins");
  ASSERT_EQ(conf_client_dir_set(other.path().c_str()), 0);
  EXPECT_STREQ(getenv("QV_CACHE"), "/env/wins");
  EXPECT_EQ(conf_client_get_conf_str("missing"), "");

  // A directory without the file, or where it is not a regular file, is
  // refused and the current one stays.
  TempDir empty;
  EXPECT_EQ(conf_client_dir_set(empty.path().c_str()), -1);
  // A directory with the profile file's name exists but is not a regular file, so a mere existence
  // check would wrongly accept it.
  ASSERT_EQ(mkdir(empty.file("qv_client.ini").c_str(), 0700), 0);
  EXPECT_EQ(conf_client_dir_set(empty.path().c_str()), -1);
  EXPECT_EQ(conf_client_file(), other.file("qv_client.ini"));
  EXPECT_EQ(conf_client_dir_set(nullptr), -1);
}

// One read bit for group or others is enough for a warning, as 0640 and 0604 show. A proxy mode of
// 0 means that the file is not created, and its absence gives no warning.
TEST_F(ConfClient, WarnsWhenProfileFilesAreReadableByOthers) {
  struct Case {
    mode_t client, proxy;
    bool client_warn, proxy_warn;
  } cases[] = {
      {0600, 0600, false, false}, {0400, 0, false, false}, {0640, 0600, true, false},
      {0604, 0600, true, false},  {0600, 0644, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.client << " " << c.proxy);
    TempDir d;
    d.write("qv_client.ini", "[conf]\n", c.client);
    if (c.proxy != 0) d.write("qv_proxy.ini", "[p]\n", c.proxy);
    testing::internal::CaptureStderr();
    ASSERT_EQ(conf_client_dir_set(d.path().c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Comparing the search result with the flag checks both ways: the warning must appear when
    // expected and be absent otherwise.
    EXPECT_EQ(err.find(d.file("qv_client.ini") + " is readable by group or others") != std::string::npos,
              c.client_warn)
        << err;
    EXPECT_EQ(err.find(d.file("qv_proxy.ini") + " is readable by group or others") != std::string::npos,
              c.proxy_warn)
        << err;
    // The chmod advice must appear exactly when at least one of the two files draws a warning.
    EXPECT_EQ(err.find("chmod 600") != std::string::npos, c.client_warn || c.proxy_warn);
  }
}

TEST_F(ConfClient, EditingProfiles) {
  TempDir d;
  // Start from a directory whose profile file is created by the writer.
  d.write("qv_client.ini", "");
  ASSERT_EQ(conf_client_dir_set(d.path().c_str()), 0);
  // Setting the directory needs an existing file, so an empty one is used and then removed. The
  // next conf_client_set_info has to create it, which is what the mode check relies on.
  ASSERT_EQ(unlink(d.file("qv_client.ini").c_str()), 0);

  client_profile p;
  p.type = CLIENT_PROFILE_REMOTE;
  p.name = "srv";
  p.host = "127.0.0.9";
  p.use_ssl = 1;
  p.port = "7000";
  p.user = "u";
  p.pwd = "pw";
  p.bs = "4M";
  p.fmod = "600";
  p.dmod = "700";
  ASSERT_EQ(conf_client_set_info(p), 0);
  struct stat st {};
  ASSERT_EQ(stat(d.file("qv_client.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new profile file is private";

  client_profile back;
  ASSERT_EQ(conf_client_get_info("srv", &back, nullptr), 0);
  // Reading the profile back and building its URL checks host, port, user, password and use_ssl in
  // one comparison.
  EXPECT_EQ(conf_client_to_url(back), "qvps://u:pw@127.0.0.9:7000");
  EXPECT_EQ(back.bs, "4M");
  EXPECT_EQ(back.fmod, "600");
  EXPECT_TRUE(conf_client_is_exist("srv"));
  EXPECT_FALSE(conf_client_is_exist("other"));

  client_profile net;
  net.type = CLIENT_PROFILE_NETWORK;
  net.name = "lan";
  ASSERT_EQ(conf_client_set_info(net), 0);
  client_profile loc;
  loc.type = CLIENT_PROFILE_LOCAL;
  loc.name = "l";
  {
    LogCapture logs;
    // Local profiles cannot be stored, so this fails and adds no section, as the list further down
    // confirms.
    EXPECT_EQ(conf_client_set_info(loc), -1);
    EXPECT_NE(logs.all().find("qvcli|cc->prot=2 error\n"), std::string::npos) << logs.all();
  }

  // This moves the profile: the old name is gone afterwards and the new one carries its values.
  EXPECT_EQ(conf_client_copy_move("srv", "srv2"), 0);
  EXPECT_FALSE(conf_client_is_exist("srv"));
  ASSERT_EQ(conf_client_get_info("srv2", &back, nullptr), 0);
  EXPECT_EQ(back.host, "127.0.0.9");
  {
    LogCapture logs;
    // An existing target is refused rather than overwritten, and the source "srv2" stays in place.
    EXPECT_EQ(conf_client_copy_move("srv2", "lan"), -1);
    EXPECT_NE(logs.all().find("nsec=session/lan exist error\n"), std::string::npos);
  }
  EXPECT_EQ(conf_client_copy_move("none", "x"), -1);

  // "srv2" keeps the place "srv" had, ahead of the later "lan". "localhost" and "network" end the
  // list although no section was written for them, and "localhost" can still be looked up as a
  // local profile.
  EXPECT_EQ(conf_walk_item(), (std::vector<std::string>{"srv2", "lan", "localhost", "network"}));
  ASSERT_EQ(conf_client_get_info("localhost", &back, nullptr), 0);
  EXPECT_EQ(back.type, CLIENT_PROFILE_LOCAL);
  EXPECT_EQ(conf_client_del("srv2"), 0);
  // Deleting a profile that is already gone is an error, not a silent success.
  EXPECT_EQ(conf_client_del("srv2"), -1);
  EXPECT_EQ(conf_walk_item(), (std::vector<std::string>{"lan", "localhost", "network"}));
}

// Return values are ignored on purpose: success and failure paths alike may write to the log or
// standard error, and only the absence of the password counts.
TEST_F(ConfClient, PasswordsNeverReachTheLog) {
  LogCapture logs;
  testing::internal::CaptureStderr();
  std::string out;
  errp e;
  conf_client_url_resolve("///v6/x", &out, &e);
  // The blank in the query key feeds irregular input to the resolver while the URL being built
  // holds the password.
  conf_client_url_resolve("///v6/x?bad key=1", &out, &e);
  client_profile p;
  conf_client_get_info("v6", &p, &e);
  // Saving under a new name sends the password through the writing path as well.
  p.name = "copy";
  conf_client_set_info(p);
  conf_client_apply_timeouts(&out);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logs.all().find("S3cretPw"), std::string::npos) << logs.all();
  EXPECT_EQ(err.find("S3cretPw"), std::string::npos) << err;
}

}  // namespace

// The TLS keys of a profile reach the URL, where the connection reads them.
TEST_F(ConfClient, TlsKeysReachTheUrlQuery) {
  // The profile's keys and the endpoint's own query must end up in one query string, giving
  // ca_file, tls_pin and then read_timeout=3.
  std::string url = resolve("///pinned/d?read_timeout=3");
  EXPECT_EQ(url_get_query_str(url.c_str(), "ca_file", ""), "/etc/zidi/ca.pem");
  // The pin must come back with its colons and mixed case unchanged.
  EXPECT_EQ(url_get_query_str(url.c_str(), "tls_pin", ""), "AB:cd:01");
  EXPECT_EQ(url_get_query_int(url.c_str(), "read_timeout", 0), 3);
  client_profile p;
  ASSERT_EQ(conf_client_get_info("pinned", &p, nullptr), 0);
  EXPECT_EQ(p.ca_file, "/etc/zidi/ca.pem");
  EXPECT_EQ(p.tls_pin, "AB:cd:01");
}
