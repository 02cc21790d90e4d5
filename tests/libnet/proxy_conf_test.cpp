// Proxy selection and proxy profiles: proxy URLs, profiles in the file
// named by QV_PROXY_FILE, http_proxy with no_proxy, and the profile file
// written and read back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "libnet/proxy_conf.h"
#include "libnet/url.h"

namespace {

// Sets (or with nullopt unsets) an environment variable for one scope.
class env_var {
 public:
  env_var(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~env_var() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy variable of the machine leaks into a test.
struct clean_env {
  env_var a{"http_proxy", std::nullopt};
  env_var b{"no_proxy", std::nullopt};
  env_var c{"NO_PROXY", std::nullopt};
  env_var d{"QV_PROXY_FILE", std::nullopt};
};

TEST(ProxyConfTest, ProtocolNames) {
  struct row {
    const char* name;
    int id;
  };
  const row rows[] = {{"http", 1}, {"socks4", 2}, {"socks5", 3}, {"socks", -1}, {"HTTP", -1}, {"", -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    errp e;
    EXPECT_EQ(conf_proxy_2_id(r.name, &e), r.id);
    if (r.id < 0) {
      EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
      EXPECT_EQ(e.msg, std::string("proxy protocol [") + r.name + "] Unsupported");
    }
  }
}

TEST(ProxyConfTest, ProxyUrls) {
  clean_env env;
  struct row {
    const char* url;
    int ret;
    const char* err;
  };
  const row rows[] = {
      {"socks5://u:p@127.0.0.1:1080", 0, nullptr},
      {"http://proxy.example:3128", 0, nullptr},
      {"http://proxy.example", -1, "proxy port is empty"},
      {"socks://proxy.example:1080", -1, "proxy protocol [socks] Unsupported"},
      {"http://:3128", -1, "proxy ip is empty"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    net_proxy_opts p;
    errp e;
    EXPECT_EQ(conf_proxy_get(r.url, "", "dst", &p, &e), r.ret);
    if (r.err != nullptr) {
      EXPECT_EQ(e.msg, r.err);
    }
  }
  net_proxy_opts p;
  errp e;
  ASSERT_EQ(conf_proxy_get("socks5://u:p@127.0.0.1:1080", "ignored", "dst", &p, &e), 0);
  EXPECT_EQ(p.proto, NET_PROXY_SOCKS5);
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 1080);
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.passwd, "p");
}

TEST(ProxyConfTest, NothingSetGoesDirect) {
  clean_env env;
  net_proxy_opts p;
  errp e;
  EXPECT_EQ(conf_proxy_get("", "", "dst", &p, &e), 1);
  EXPECT_EQ(p.proto, 0);
}

TEST(ProxyConfTest, ProfileWithoutProxyFile) {
  clean_env env;
  net_proxy_opts p;
  errp e;
  EXPECT_EQ(conf_proxy_get("", "corp", "dst", &p, &e), -1);
  EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
  EXPECT_EQ(e.msg, "%QV_ENV_PROXY_FILE% Is NULL");
}

TEST(ProxyConfTest, Profiles) {
  clean_env env;
  temp_dir d;
  const std::string file = d.write("qv_proxy.ini",
                                   "[corp]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=bob\npwd=733363726574\n"
                                   "[odd]\nproto=http\nip=h\nport=1\nuser=u\npwd=733\n"
                                   "[nothex]\nproto=http\nip=h\nport=1\nuser=u\npwd=zz\n"
                                   "[badproto]\nproto=ftp\nip=h\nport=1\n"
                                   "[noport]\nproto=http\nip=h\n"
                                   "[open]\nproto=http\nip=h\nport=8080\n");
  env_var f("QV_PROXY_FILE", file);
  struct row {
    const char* name;
    int ret;
    const char* err;
  };
  const row rows[] = {
      {"corp", 0, nullptr},
      {"open", 0, nullptr},
      {"missing", -1, "proxy name [missing] does not exist"},
      {"odd", -1, "proxy pwd [odd] invalid"},
      {"nothex", -1, "proxy pwd [nothex] invalid"},
      {"badproto", -1, "proxy protocol [ftp] Unsupported"},
      {"noport", -1, "proxy port is empty"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    log_capture cap;
    net_proxy_opts p;
    errp e;
    EXPECT_EQ(conf_proxy_get("", r.name, "dst", &p, &e), r.ret);
    if (r.err != nullptr) {
      EXPECT_EQ(e.msg, r.err);
    }
    EXPECT_FALSE(cap.has("s3cret")) << cap.joined();
  }
  log_capture cap;
  net_proxy_opts p;
  errp e;
  ASSERT_EQ(conf_proxy_get("", "corp", "dst", &p, &e), 0);
  EXPECT_EQ(p.proto, NET_PROXY_SOCKS5);
  EXPECT_EQ(p.passwd, "s3cret");
  EXPECT_TRUE(cap.has("use proxy=corp [socks5://bob@127.0.0.1:1080]")) << cap.joined();
  std::string url;
  ASSERT_EQ(conf_proxy_load(file.c_str(), "corp", &p, &url, &e), 0);
  EXPECT_EQ(url, "socks5://bob:s3cret@127.0.0.1:1080");
  ASSERT_EQ(conf_proxy_load(file.c_str(), "open", &p, &url, &e), 0);
  EXPECT_EQ(url, "http://h:8080");
  EXPECT_EQ(conf_proxy_load(d.file("none.ini").c_str(), "corp", &p, &url, &e), -1);
  EXPECT_EQ(e.msg, "conf_load [" + d.file("none.ini") + "] failed: No such file or directory");
}

TEST(ProxyConfTest, SaveThenLoad) {
  temp_dir d;
  const std::string file = d.file("qv_proxy.ini");
  net_proxy_opts in;
  in.proto = NET_PROXY_HTTP;
  in.host = "proxy.example";
  in.port = 3128;
  in.user = "alice";
  in.passwd = std::string("p\xff:w@d", 6);
  ASSERT_EQ(conf_proxy_save(file.c_str(), "p1", &in), 0);
  in.proto = 9;
  ASSERT_EQ(conf_proxy_save(file.c_str(), "p2", &in), 0);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  net_proxy_opts out;
  std::string url;
  errp e;
  ASSERT_EQ(conf_proxy_load(file.c_str(), "p1", &out, &url, &e), 0) << e.msg;
  EXPECT_EQ(out.proto, NET_PROXY_HTTP);
  EXPECT_EQ(out.host, "proxy.example");
  EXPECT_EQ(out.port, 3128);
  EXPECT_EQ(out.user, "alice");
  EXPECT_EQ(out.passwd, in.passwd);
  EXPECT_EQ(conf_proxy_load(file.c_str(), "p2", &out, &url, &e), -1);
  EXPECT_EQ(e.msg, "proxy protocol [unkown] Unsupported");
}

TEST(ProxyConfTest, HttpProxyAndNoProxy) {
  struct row {
    const char* no_proxy;     // nullptr: unset
    const char* NO_PROXY;     // nullptr: unset
    const char* dest;
    int ret;                  // 0 through the proxy, 1 direct
  };
  const row rows[] = {
      {nullptr, nullptr, "127.0.0.1", 0},  // loopback is not exempt unless listed
      {"127.0.0.1", nullptr, "127.0.0.1", 1},
      {"localhost,127.0.0.1", nullptr, "localhost", 1},
      {"example.com", nullptr, "files.example.com", 1},
      {".example.com", nullptr, "example.com", 1},
      {".example.com", nullptr, "a.b.EXAMPLE.com", 1},
      {"example.com", nullptr, "badexample.com", 0},
      {" other.org , example.com ", nullptr, "example.com", 1},
      {"*", nullptr, "anything", 1},
      {"", nullptr, "anything", 0},
      {nullptr, "example.com", "example.com", 1},
      {"other.org", "example.com", "example.com", 0},  // the lower-case name wins
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.no_proxy ? r.no_proxy : "(unset)") + " / " + (r.NO_PROXY ? r.NO_PROXY : "(unset)") +
                 " -> " + r.dest);
    clean_env clean;
    env_var hp("http_proxy", std::string("http://u:pw-hidden@proxy.example:3128"));
    env_var np("no_proxy", r.no_proxy ? std::optional<std::string>(r.no_proxy) : std::nullopt);
    env_var NP("NO_PROXY", r.NO_PROXY ? std::optional<std::string>(r.NO_PROXY) : std::nullopt);
    log_capture cap;
    net_proxy_opts p;
    errp e;
    EXPECT_EQ(conf_proxy_get("", "", r.dest, &p, &e), r.ret);
    if (r.ret == 0) {
      EXPECT_EQ(p.proto, NET_PROXY_HTTP);
      EXPECT_EQ(p.host, "proxy.example");
      EXPECT_TRUE(cap.has("use http_proxy=http://u@proxy.example:3128")) << cap.joined();
    } else {
      EXPECT_EQ(p.proto, 0);
    }
    EXPECT_FALSE(cap.has("pw-hidden")) << cap.joined();
  }
}

TEST(ProxyConfTest, ExplicitProxyIgnoresNoProxy) {
  clean_env clean;
  env_var np("no_proxy", std::string("*"));
  net_proxy_opts p;
  errp e;
  EXPECT_EQ(conf_proxy_get("http://proxy.example:3128", "", "127.0.0.1", &p, &e), 0);
  EXPECT_EQ(p.proto, NET_PROXY_HTTP);
}

TEST(ProxyConfTest, BadHttpProxyIsAnError) {
  clean_env clean;
  env_var hp("http_proxy", std::string("proxy.example:3128"));
  net_proxy_opts p;
  errp e;
  EXPECT_EQ(conf_proxy_get("", "", "dst", &p, &e), -1);
  EXPECT_EQ(e.msg, "proxy protocol [file] Unsupported");
}

TEST(ProxyConfTest, DisplayFormHidesAProxyPasswordInTheQuery) {
  const std::string shown =
      url_safe_hide_fmt("qvp://alice:secret@127.0.0.1:6688/dst?proxy_url=socks5%3A//u:pw-hidden%40p:1080&x=1");
  EXPECT_EQ(shown.find("pw-hidden"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("proxy_url=***"), std::string::npos) << shown;
}

}  // namespace
