// Reading and editing URL queries, appending paths and items.
#include <gtest/gtest.h>

#include <string>

#include "libnet/url_query.h"
#include "common/log_capture.h"

namespace {

TEST(UrlQueryGet, FindsTheFirstItemOfTheKeyAndUnescapesIt) {
  const char* url = "qvp://h/p?a=1&b=%20x%2B+%41& c = 3 &a=2";
  EXPECT_EQ(url_get_query_str(url, "a", "d"), "1");
  EXPECT_EQ(url_get_query_str(url, "b", "d"), " x++A");
  EXPECT_EQ(url_get_query_str(url, "c", "d"), "3");
  EXPECT_EQ(url_get_query_str(url, "A", "d"), "d");  // keys are case-sensitive
  EXPECT_EQ(url_get_query_str(url, "zz", "d%20"), "d%20");
  EXPECT_EQ(url_get_query_str(url, "zz", nullptr), "");
  // Without '?' the whole text is the query; a '#' starts the hash.
  EXPECT_EQ(url_get_query_str("a=5&b=6", "b", ""), "6");
  EXPECT_EQ(url_get_query_str("qvp://h/?a=1#frag", "a", ""), "1");
}

TEST(UrlQueryGet, AnItemWithoutEqualsHidesTheRest) {
  EXPECT_EQ(url_get_query_str("qvp://h/?flag&a=1", "a", "none"), "none");
  EXPECT_EQ(url_get_query_str("qvp://h/?a=1&flag&b=2", "a", "none"), "1");
  EXPECT_EQ(url_get_query_str("qvp://h/?a=1&flag&b=2", "b", "none"), "none");
}

TEST(UrlQueryGet, NumbersAndSizes) {
  const char* url = "tcp://h:1/?t=15&e=&big=5000000000&neg=-7&bs=64k&bs2=1.5M&bad=abc";
  EXPECT_EQ(url_get_query_int(url, "t", 3), 15);
  EXPECT_EQ(url_get_query_int(url, "e", 3), 3);
  EXPECT_EQ(url_get_query_int(url, "missing", 3), 3);
  EXPECT_EQ(url_get_query_int(url, "neg", 3), -7);
  EXPECT_EQ(url_get_query_int(url, "bad", 3), 0);
  EXPECT_EQ(url_get_query_int64(url, "big", 0), 5000000000LL);
  EXPECT_EQ(url_get_query_size(url, "bs", 1), 65536u);
  EXPECT_EQ(url_get_query_size(url, "bs2", 1), 1572864u);
  EXPECT_EQ(url_get_query_size(url, "missing", 77), 77u);
}

TEST(UrlSetQuery, ModesOnAQueryHoldingTheKey) {
  const struct {
    const char* url;
    const char* key;
    int mode;
    const char* result;
  } cases[] = {
      {"qvp://h/p?a=1&b=2", "a", URL_QUERY_SET_ALWAYS, "qvp://h/p?a=9&b=2"},
      {"qvp://h/p?a=1&b=2", "a", URL_QUERY_SET_NOT_EXIST, "qvp://h/p?a=1&b=2"},
      {"qvp://h/p?a=1&b=2", "a", URL_QUERY_SET_EXIST, "qvp://h/p?a=9&b=2"},
      {"qvp://h/p?a=1&b=2", "a", URL_QUERY_DEL_EXIST, "qvp://h/p?b=2"},
      {"qvp://h/p?a=1&b=2", "b", URL_QUERY_DEL_EXIST, "qvp://h/p?a=1"},
      {"qvp://h/p?a=1", "a", URL_QUERY_DEL_EXIST, "qvp://h/p"},
      {"qvp://h/p?a=1&b=2&a=3", "a", URL_QUERY_SET_ALWAYS, "qvp://h/p?a=9&b=2&a=9"},
      {"qvp://h/p?a=1&b=2&a=3", "a", URL_QUERY_DEL_EXIST, "qvp://h/p?b=2"},
      // Absent keys: only modes 1 and 2 append.
      {"qvp://h/p?a=1&b=2", "c", URL_QUERY_SET_ALWAYS, "qvp://h/p?a=1&b=2&c=9"},
      {"qvp://h/p?a=1&b=2", "c", URL_QUERY_SET_NOT_EXIST, "qvp://h/p?a=1&b=2&c=9"},
      {"qvp://h/p?a=1&b=2", "c", URL_QUERY_SET_EXIST, "qvp://h/p?a=1&b=2"},
      {"qvp://h/p?a=1&b=2", "c", URL_QUERY_DEL_EXIST, "qvp://h/p?a=1&b=2"},
      // A longer key that starts with the key is another key.
      {"qvp://h/p?ab=1", "a", URL_QUERY_SET_ALWAYS, "qvp://h/p?ab=1&a=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " key " + c.key + " mode " + std::to_string(c.mode));
    std::string url = c.url;
    ASSERT_EQ(url_set_query(url, c.key, "9", true, c.mode), 0);
    EXPECT_EQ(url, c.result);
  }
}

TEST(UrlSetQuery, ModesOnAUrlWithoutQuery) {
  const struct {
    const char* url;
    int mode;
    const char* result;
  } cases[] = {
      {"qvp://h/p", URL_QUERY_SET_ALWAYS, "qvp://h/p?a=v%20w"},
      {"qvp://h/p", URL_QUERY_SET_NOT_EXIST, "qvp://h/p?a=v%20w"},
      {"qvp://h/p", URL_QUERY_SET_EXIST, "qvp://h/p"},
      {"qvp://h/p", URL_QUERY_DEL_EXIST, "qvp://h/p"},
      {"qvp://h/p?", URL_QUERY_SET_ALWAYS, "qvp://h/p?a=v%20w"},
      {"qvp://h/p?", URL_QUERY_SET_EXIST, "qvp://h/p?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " mode " + std::to_string(c.mode));
    std::string url = c.url;
    ASSERT_EQ(url_set_query(url, "a", "v w", true, c.mode), 0);
    EXPECT_EQ(url, c.result);
  }
}

TEST(UrlSetQuery, EscapingAndIntegers) {
  std::string url = "qvp://h/";
  ASSERT_EQ(url_set_query(url, "proxy", "http://u:p@x:1/?a=b&c", true, URL_QUERY_SET_ALWAYS), 0);
  EXPECT_EQ(url, "qvp://h/?proxy=http://u:p@x:1/%3Fa%3Db%26c");
  EXPECT_EQ(url_get_query_str(url.c_str(), "proxy", ""), "http://u:p@x:1/?a=b&c");

  ASSERT_EQ(url_set_query(url, "raw", "a%20b", false, URL_QUERY_SET_ALWAYS), 0);
  EXPECT_EQ(url_get_query_str(url.c_str(), "raw", ""), "a b");

  ASSERT_EQ(url_set_query_int(url, "n", -5, URL_QUERY_SET_ALWAYS), 0);
  EXPECT_EQ(url_get_query_int(url.c_str(), "n", 0), -5);
}

TEST(UrlSetQuery, RefusalsAreLoggedWithoutSecretsAndLeaveTheUrl) {
  const struct {
    const char* key;
    const char* val;
    bool escape;
    int mode;
    const char* reason;
  } cases[] = {
      {nullptr, "v", true, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
      {"k", nullptr, true, URL_QUERY_SET_ALWAYS, "key or val cannot be null"},
      {"", "v", true, URL_QUERY_SET_ALWAYS, "key cannot be empty"},
      {"a=b", "v", true, URL_QUERY_SET_ALWAYS, "key cannot contain [;/\\\"'?:@# &=]"},
      {"a b", "v", true, URL_QUERY_SET_EXIST, "key cannot contain [;/\\\"'?:@# &=]"},
      {"k", "hunter2&more", false, URL_QUERY_SET_ALWAYS, "escape_val cannot contain [&]"},
      {"k", "", true, URL_QUERY_SET_NOT_EXIST, "val cannot be empty"},
  };
  const char* mode_names[] = {"", "set_always", "set_not_exist", "set_exist", "del_exist"};
  const std::string original = "qvps://bob:topsecret@h/p?a=1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    log_capture log;
    std::string url = original;
    EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), -1);
    EXPECT_EQ(url, original);
    ASSERT_EQ(log.all().size(), 1u);
    const std::string line = log.all()[0];
    EXPECT_NE(line.find(std::string("error: ") + c.reason + "\n"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("mode=[") + mode_names[c.mode] + "]"), std::string::npos) << line;
    EXPECT_NE(line.find("escape=[" + std::to_string(c.escape ? 1 : 0) + "]"), std::string::npos) << line;
    EXPECT_NE(line.find("url=[qvps://user:pwd@host/p?a=***]"), std::string::npos) << line;
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // Deleting needs no value.
  std::string url = original;
  EXPECT_EQ(url_set_query(url, "a", "", true, URL_QUERY_DEL_EXIST), 0);
  EXPECT_EQ(url, "qvps://bob:topsecret@h/p");
}

TEST(UrlSetQuery, ResultIsCutToTheWorkBuffer) {
  std::string url = "qvp://h/?a=1";
  std::string big(5000, 'v');
  ASSERT_EQ(url_set_query(url, "b", big.c_str(), true, URL_QUERY_SET_ALWAYS), 0);
  ASSERT_EQ(url_set_query(url, "c", big.c_str(), true, URL_QUERY_SET_ALWAYS), 0);
  EXPECT_EQ(url.size(), URL_TEXT_MAX - 1);
  EXPECT_EQ(url_get_query_str(url.c_str(), "b", ""), big);
}

TEST(UrlAppend, PathGoesBeforeTheQueryAndItemsAfterIt) {
  const struct {
    const char* url;
    const char* path;
    const char* result;
  } cases[] = {
      {"qvp://h/base", "/x", "qvp://h/base/x"},
      {"qvp://h/base", "x", "qvp://h/basex"},
      {"qvp://h/base?a=1", "x", "qvp://h/base/x?a=1"},
      {"qvp://h/base?a=1", "/x", "qvp://h/base/x?a=1"},
      {"qvp://h/base?a=1", "\\x", "qvp://h/base\\x?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " + " + c.path);
    std::string url = c.url;
    url_append_path(url, c.path);
    EXPECT_EQ(url, c.result);
  }
  std::string url = "qvp://h";
  url_append_query(url, "a=1");
  EXPECT_EQ(url, "qvp://h?a=1");
  url_append_query(url, "b=2");
  EXPECT_EQ(url, "qvp://h?a=1&b=2");
}

}  // namespace
