// The URL parser and builder, path and name helpers, and the display form.
#include <gtest/gtest.h>

#include <string>

#include "libnet/url.h"
#include "common/log_capture.h"

namespace {

struct parse_case {
  const char* text;
  const char* protocol;
  const char* user;
  const char* passwd;
  const char* host;
  unsigned port;
  const char* path;
  const char* query;
  const char* hash;
};

TEST(UrlParser, SplitsTextsIntoTheirParts) {
  const parse_case cases[] = {
      {"qvps://bob:s3cr:et@srv.example.com:8443/data/dir?connect_timeout=5&proxy=p1#frag", "qvps", "bob",
       "s3cr:et", "srv.example.com", 8443, "/data/dir", "connect_timeout=5&proxy=p1", "frag"},
      {"tcp://alice@host/x", "tcp", "alice", "", "host", 0, "/x", "", ""},
      {"tcp://[fe80::1]:9000/p", "tcp", "", "", "fe80::1", 9000, "/p", "", ""},
      {"tcp://[fe80::1]/p", "tcp", "", "", "fe80::1", 0, "/p", "", ""},
      {"tcp://[::1", "tcp", "", "", "::1", 0, "/", "", ""},
      {"qvp://host", "qvp", "", "", "host", 0, "/", "", ""},
      {"qvp://host:80abc", "qvp", "", "", "host", 80, "abc", "", ""},
      {"qvp://host:", "qvp", "", "", "host", 0, "/", "", ""},
      {"qvp://h:70000/", "qvp", "", "", "h", 70000 & 0xFFFF, "/", "", ""},
      {"qvp://h:1234567890123/", "qvp", "", "", "h", 123456789012ULL & 0xFFFF, "3/", "", ""},
      {"C:\\dir\\sub?x=1", "file", "", "", "", 0, "C:/dir/sub", "x=1", ""},
      {"/plain/path", "file", "", "", "", 0, "/plain/path", "", ""},
      {"", "file", "", "", "", 0, "", "", ""},
      {"///prof/some/path", "name", "", "", "prof", 0, "/some/path", "", ""},
      {"  'qvp://h:1/p?a=1'  ", "qvp", "", "", "h", 1, "/p", "a=1", ""},
      {"\"qvp://h:1/p\"", "qvp", "", "", "h", 1, "/p", "", ""},
      {" ' \"qvp://h:1/p\" ' ", "qvp", "", "", "h", 1, "/p", "", ""},
      {"qvp://h/dir@x/y", "qvp", "h/dir", "", "x", 0, "/y", "", ""},
      {"qvp://h/p#frag", "qvp", "", "", "h", 0, "/p", "", "frag"},
      {"qvp://h/p#frag?q=1", "qvp", "", "", "h", 0, "/p", "q=1", ""},
      {"qvp://h/p?q=1#a#b", "qvp", "", "", "h", 0, "/p", "q=1", "a#b"},
      {"qvp://h/p?? \ta=1", "qvp", "", "", "h", 0, "/p", "a=1", ""},
      {"qvp://h&x=1", "qvp", "", "", "h", 0, "&x=1", "", ""},
      {"qvp://h   /p", "qvp", "", "", "h", 0, "/p", "", ""},
      {"qvp://h\\share\\dir", "qvp", "", "", "h", 0, "/share/dir", "", ""},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.text);
    url_info u;
    u.port = 99;
    u.hash = "stale";
    ASSERT_EQ(url_parser(&u, c.text), 0);
    EXPECT_EQ(u.protocol, c.protocol);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.passwd, c.passwd);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.hash, c.hash);
  }
}

TEST(UrlParser, NullArgumentsAreRefusedWithAnAssertionLine) {
  log_capture log;
  url_info u;
  EXPECT_EQ(url_parser(nullptr, "qvp://h"), -1);
  EXPECT_EQ(url_parser(&u, nullptr), -1);
  EXPECT_NE(log.joined().find("chk_assert failed"), std::string::npos);
}

TEST(UrlParser, PartsTogetherNeverExceedTheStore) {
  const std::string long_texts[] = {
      "a?" + std::string(9000, 'q'),
      "qvp://" + std::string(5000, 'h') + "/" + std::string(5000, 'p'),
      "qvp://u:" + std::string(3000, 'w') + "@h/" + std::string(3000, 'p') + "?" + std::string(3000, 'q'),
  };
  for (const std::string& text : long_texts) {
    SCOPED_TRACE(text.substr(0, 12));
    url_info u;
    ASSERT_EQ(url_parser(&u, text.c_str()), 0);
    size_t total = 0;
    for (const std::string* s : {&u.protocol, &u.user, &u.passwd, &u.host, &u.path, &u.query, &u.hash})
      total += s->size() + 1;
    EXPECT_LE(total, URL_TEXT_MAX);
    EXPECT_FALSE(u.path.empty());
  }
  // A text longer than the work buffer is cut, not rejected.
  url_info u;
  ASSERT_EQ(url_parser(&u, std::string(10000, 'x').c_str()), 0);
  EXPECT_EQ(u.path.size(), URL_TEXT_MAX - 4 - 7);  // "file" and the seven NULs take the rest
}

TEST(UrlBuild, JoinsThePartsAgain) {
  const struct {
    const char* text;
    const char* built;
  } cases[] = {
      {"qvps://bob:pw@srv:8443/data?a=1#h", "qvps://bob:pw@srv:8443/data?a=1#h"},
      {"tcp://alice@host/x", "tcp://alice@host/x"},
      {"qvp://host", "qvp://host/"},
      {"/tmp/x?ignored=1", "file:///tmp/x"},
      {"///prof/p", "name://prof/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    url_info u;
    ASSERT_EQ(url_parser(&u, c.text), 0);
    EXPECT_EQ(url_build(u), c.built);
  }
  // An IPv6 address goes back into brackets, so the text parses to the
  // same host and port again.
  url_info v6;
  ASSERT_EQ(url_parser(&v6, "tcp://[fe80::1]:9000/p"), 0);
  std::string built = url_build(v6);
  EXPECT_EQ(built, "tcp://[fe80::1]:9000/p");
  url_info again;
  ASSERT_EQ(url_parser(&again, built.c_str()), 0);
  EXPECT_EQ(again.host, "fe80::1");
  EXPECT_EQ(again.port, 9000);
}

TEST(UrlHelpers, GetPathIsUrlAndSplitName) {
  std::string path;
  EXPECT_EQ(url_get_path("  \"qvp://h/a\\b?x=1\"  ", &path), 0);
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(url_get_path("C:\\data\\f.txt?alg=x", &path), 0);
  EXPECT_EQ(path, "C:/data/f.txt");
  EXPECT_EQ(url_get_path("", &path), -1);
  EXPECT_EQ(path, "");

  EXPECT_TRUE(url_is_url(" 'qvps://h/p' "));
  EXPECT_TRUE(url_is_url("tcp:\\\\h"));  // backslashes count as slashes
  EXPECT_FALSE(url_is_url("/tmp/x"));
  EXPECT_FALSE(url_is_url("///prof/x"));
  EXPECT_FALSE(url_is_url(nullptr));

  const struct {
    const char* text;
    bool keep;
    const char* name;
    const char* path;
  } cases[] = {
      {"///prof/a/b", true, "prof", "/a/b"},
      {"///prof/a/b", false, "prof", "a/b"},
      {"///prof", true, "prof", "/"},
      {"///prof", false, "prof", ""},
      {"/local/dir", true, "", "/local/dir"},
      {"qvp://h/x", false, "", "qvp://h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.keep ? " keep" : " strip"));
    std::string name = "stale", p = "stale";
    url_split_name(c.text, &name, &p, c.keep);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(p, c.path);
  }
}

TEST(UrlHide, DisplayFormShowsNoSecret) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"qvps://bob:topsecret@srv:8443/data?proxy_url=tcp%3A//u%3Apx@x&t=5#frag",
       "qvps://user:pwd@host:port/data?proxy_url=***&t=***#hash"},
      {"qvp://bob@srv/p", "qvp://user@host/p"},
      {"qvp://srv", "qvp://host/"},
      {"/tmp/x?key=abc", "file:///tmp/x?key=***"},
      {"qvp://h/p?flag", "qvp://host/p?***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string shown = url_safe_hide_fmt(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("topsecret"), std::string::npos);
    EXPECT_EQ(shown.find("px@"), std::string::npos);
  }
  EXPECT_EQ(url_safe_hide_fmt(nullptr), "url parser error");
}

}  // namespace
