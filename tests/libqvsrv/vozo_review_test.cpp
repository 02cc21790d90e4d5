// vozo as a service facing the internet, reviewed with raw requests: every
// command index and text code sent before a login is refused and touches
// nothing; a directory swapped for a link to outside between requests
// never lets a request reach outside; and greedy clients (enumerations
// left unread, deep trees, huge batch lists, floods of connections) end in
// refusals while the daemon's memory and threads stay bounded.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/test_auth.h"

namespace {

namespace fs = std::filesystem;
using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

// Every entry under `dir` with its type, size, mode, times and content.
std::map<std::string, std::string> tree_state(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                    std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path());
      v += "/" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[e.path()] = v;
  }
  return out;
}

// A value of /proc/<pid>/status ("VmRSS", "Threads"), in its own unit.
long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void no_delay(Client& c) {
  int one = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Field `i` (from 0) of a tab-separated line.
std::string field(const std::string& line, int i) {
  size_t at = 0;
  for (int k = 0; k < i && at != std::string::npos; ++k) {
    at = line.find('\t', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return {};
  return line.substr(at, line.find('\t', at) - at);
}

// The sizes a single-directory listing gives for the entry `name`.
std::vector<std::string> listed_sizes(const std::string& listing, const std::string& name) {
  std::vector<std::string> out;
  for (size_t at = listing.find(name + "\t"); at != std::string::npos; at = listing.find(name + "\t", at + 1)) {
    if (at > 0 && listing[at - 1] != '\n' && listing[at - 1] != 'F') continue;
    out.push_back(field(listing.substr(at, listing.find('\n', at) - at), 5));
  }
  return out;
}

constexpr const char* kPass = "R3view-pass";

class VozoReview : public ::testing::Test {
 protected:
  void SetUp() override {
    base = top.path();
    root = base + "/root";
    fs::create_directories(root + "/dir");
    fs::create_directories(base + "/outside");
    top.write("root/dir/file", "inside", 0644);
    top.write("outside/secret", "SECRET-OUTSIDE-DATA", 0644);
    users = top.write("users.ini", std::string("[alice]\npasswd=") + kPass + "\n", 0600);
  }
  std::unique_ptr<Client> logged_in(Vozo& v) {
    auto c = std::make_unique<Client>(v.port());
    no_delay(*c);
    Answer a = c->login1("alice", e2e::sha_passwd(kPass));
    EXPECT_EQ(a.status, VOZO_OK) << a.estr;
    return c;
  }
  temp_dir top;
  std::string base, root, users;
};

// Every attribute a path-taking, descriptor-taking or text command reads,
// aimed at names that would create, change or remove something.
void any_request(blob_buf& b, int code) {
  b.add_string("path", "/made");
  b.add_string("name", "made2");
  b.add_string("pattern", "");
  b.add_i64("fd", 1);
  b.add_i64("mode", 0x42);  // create, write
  b.add_i32("flag", 0);
  b.add_i32("flags", 0);
  b.add_i32("cmd", code);
  const std::string text = "/made3\t\t1\t41ed\t0\t0\t0\t0\t0\t0";
  b.add_i32("len", static_cast<int32_t>(text.size() + 1));
  b.add_binary("data", text.c_str(), text.size() + 1);
  b.add_i32("olen", 4096);
  b.add_i64("offset", 0);
  b.add_string("param", "");
}

TEST_F(VozoReview, EveryCommandAndCodeBeforeLoginIsRefused) {
  Vozo v({"root=" + root, "users=" + users, "login_delay_ms=0", "login_plain=1"});
  const auto before = tree_state(base);
  auto c = std::make_unique<Client>(v.port());
  no_delay(*c);
  int refused = 0;
  for (int cmd = 0; cmd < 256; ++cmd) {
    if (cmd == VOZO_CMD_LOGIN || cmd == VOZO_CMD_BYE || cmd == VOZO_CMD_LOGIN2 || cmd == VOZO_CMD_LOGIN2_KEY)
      continue;
    SCOPED_TRACE(cmd);
    Answer a = c->call(cmd, [](blob_buf& b) { any_request(b, VOZO_CODE_MKDIRS); });
    ASSERT_EQ(a.status, VOZO_SRV_ERR) << "no refusal";
    EXPECT_TRUE(a.estr == "login required" || a.estr == VOZO_UNSUPPORTED_TEXT) << a.estr;
    ++refused;
  }
  // Every text code on both transports, known or not.
  std::vector<int> codes;
  for (int i = 0; i <= 130; ++i) codes.push_back(i);
  for (int i = 10000; i <= 10210; ++i) codes.push_back(i);
  for (int transport : {VOZO_CMD_IOCTL, VOZO_CMD_IOCTL2}) {
    for (int code : codes) {
      SCOPED_TRACE(std::to_string(transport) + "/" + std::to_string(code));
      Answer a = c->call(transport, [code](blob_buf& b) { any_request(b, code); });
      ASSERT_EQ(a.status, VOZO_SRV_ERR);
      EXPECT_EQ(a.estr, "login required");
      ++refused;
    }
  }
  EXPECT_EQ(refused, 252 + 2 * static_cast<int>(codes.size()));
  // The session is still usable for a login, and nothing was touched.
  EXPECT_EQ(c->login1("alice", e2e::sha_passwd(kPass)).status, VOZO_OK);
  EXPECT_EQ(tree_state(base), before);
}

// A thread swaps root/d between a directory and a link to outside (one
// rename exchange at a time) while a client asks for d's contents every
// way it can. Whatever the timing, nothing outside is read or written.
TEST_F(VozoReview, DirectorySwappedForALinkNeverLeadsOut) {
  fs::create_directories(root + "/d");
  top.write("root/d/secret", "inside!", 0644);
  fs::create_symlink(base + "/outside", root + "/d_alt");
  const auto before = tree_state(base + "/outside");
  Vozo v({"root=" + root, "users=" + users, "login_delay_ms=0", "login_plain=1"});
  auto c = logged_in(v);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, (root + "/d").c_str(), AT_FDCWD, (root + "/d_alt").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int served = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    std::string out;
    // Stat, open and read, enumerate, create, make directories, set
    // metadata, remove: through "d" each time.
    if (text_command(*c, VOZO_CODE_STAT, "/d/secret\t0", &out).status == VOZO_OK) {
      ++served;
      EXPECT_EQ(field(out, 7), "7") << out;  // the size: the inside file's, never the outside one's
    }
    Answer o = c->call(
        VOZO_CMD_OPEN,
        [](blob_buf& b) {
          b.add_string("path", "/d/secret");
          b.add_i64("mode", 0);
        },
        {{"fd", BLOB_ATTR_INT64}});
    if (o.status == VOZO_OK) {
      const int64_t fd = blobmsg_get_i64(o.tb[0]);
      Answer r = c->call(
          VOZO_CMD_PREAD,
          [fd](blob_buf& b) {
            b.add_i64("fd", fd);
            b.add_i32("len", 100);
            b.add_i64("offset", 0);
          },
          {{"len", BLOB_ATTR_INT32}, {"flags", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}});
      if (r.status == VOZO_OK) {
        const std::string data(reinterpret_cast<const char*>(blobmsg_data(r.tb[2])), blobmsg_data_len(r.tb[2]));
        EXPECT_EQ(data.find("SECRET"), std::string::npos);
      }
      c->call(VOZO_CMD_CLOSE, [fd](blob_buf& b) { b.add_i64("fd", fd); });
    }
    if (text_command(*c, VOZO_CODE_RDIR_OPEN, "/d\t0\t200\t\t\t\t\t").status == VOZO_OK) {
      std::string all, part;
      for (int k = 0; k < 5 && std::count(all.begin(), all.end(), '\r') < 2; ++k) {
        if (text_command(*c, VOZO_CODE_RDIR_READ, "", &part).status != VOZO_OK) break;
        all += part;
      }
      EXPECT_EQ(all.find("SECRET"), std::string::npos);
      for (const std::string& size : listed_sizes(all, "secret")) EXPECT_EQ(size, "7") << all;
      text_command(*c, VOZO_CODE_RDIR_CLOSE, "");
    }
    c->text(VOZO_CODE_CREATE, "/d/new" + n + "\t\t2\t81a4\t0\t0\t0\t0\t0\t0");
    c->text(VOZO_CODE_MKDIRS, "/d/m" + n + "/x");
    c->text(VOZO_CODE_SET_META, "/d/secret\t2\t81ff\t0\t0\t0\t0\t0\t0");
    c->text(VOZO_CODE_LUTIME, "/d/secret\t1\t1\t1\t0\t0\t0");
    c->text(VOZO_CODE_REMOVE2, "/d/new" + n + "\t0");
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 100) << "the race did not run";
  EXPECT_GT(served, 0) << "the directory was never served";
  EXPECT_EQ(tree_state(base + "/outside"), before) << "something outside the root changed";
}

// Clients that open recursive enumerations of a wide tree and never read
// them, more sessions from one address than allowed: refusals, and the daemon's memory and
// threads stay bounded; a well-behaved client is still served.
TEST_F(VozoReview, GreedyClientsAreBounded) {
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(root + "/w/d" + std::to_string(d));
    for (int f = 0; f < 250; ++f) top.write("root/w/d" + std::to_string(d) + "/f" + std::to_string(f), "x", 0644);
  }
  Vozo v({"root=" + root, "users=" + users, "login_delay_ms=0", "login_plain=1", "max_clients_per_ip=6",
          "read_timeout_s=2"});
  const pid_t pid = v.child().pid();
  const long rss0 = proc_status(pid, "VmRSS");
  std::vector<std::unique_ptr<Client>> greedy;
  for (int i = 0; i < 5; ++i) {
    greedy.push_back(logged_in(v));
    ASSERT_EQ(text_command(*greedy.back(), VOZO_CODE_RDIR_OPEN, "/\t200\t200\t\t\t\t\t").status, VOZO_OK);
    // A huge batch list as well: within the frame limit, far more names
    // than a batch may hold at once.
    ASSERT_EQ(text_command(*greedy.back(), VOZO_CODE_MFILE_OPEN, "65536\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status,
              VOZO_OK);
    std::string list;
    while (list.size() < (7u << 20)) list += "w/d1/f1\t65000\n";
    text_command(*greedy.back(), VOZO_CODE_MFILE_READ, "/\t" + list);
  }
  // Beyond max_clients_per_ip sessions from the one address: refused.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 30; ++i) flood.push_back(std::make_unique<Client>(v.port(), 2000));
  int refused = 0;
  for (auto& f : flood) {
    Answer a = f->login1("alice", e2e::sha_passwd(kPass));
    if (a.status != VOZO_OK) ++refused;
  }
  EXPECT_GE(refused, 29);
  usleep(500 * 1000);
  const long rss = proc_status(pid, "VmRSS");
  const long threads = proc_status(pid, "Threads");
  EXPECT_LT(rss - rss0, 200 * 1024) << "kB grown: " << rss - rss0;
  EXPECT_LT(threads, 6 * 4 + 8) << "threads: " << threads;
  flood.clear();
  greedy.clear();
  // Everyone gone: a new client is served at once.
  usleep(300 * 1000);
  auto c = logged_in(v);
  std::string out;
  EXPECT_EQ(text_command(*c, VOZO_CODE_STAT, "/dir/file\t0", &out).status, VOZO_OK);
}

// A tree deeper than any path may be: the recursive enumeration lists
// what fits, skips (and counts) what does not, and ends.
TEST_F(VozoReview, DeepNestingEndsTheEnumeration) {
  // 1500 levels of "dd": 4500 bytes of path, beyond the 4096 a path may hold.
  int fd = open(root.c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(mkdirat(fd, "dd", 0755), 0);
    int next = openat(fd, "dd", O_DIRECTORY | O_RDONLY);
    close(fd);
    fd = next;
  }
  close(fd);
  Vozo v({"root=" + root, "users=" + users, "login_delay_ms=0", "login_plain=1"});
  auto c = logged_in(v);
  ASSERT_EQ(text_command(*c, VOZO_CODE_RDIR_OPEN, "/\t200\t500\t\t\t\t\t").status, VOZO_OK);
  std::string all, part;
  for (int i = 0; i < 3000 && (all.size() < 2 || all.compare(all.size() - 2, 2, "\r\r") != 0); ++i) {
    ASSERT_EQ(text_command(*c, VOZO_CODE_RDIR_READ, "", &part).status, VOZO_OK);
    all += part;
  }
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.compare(all.size() - 2, 2, "\r\r"), 0) << "the enumeration did not end";
  EXPECT_NE(all.find("X 1\r"), std::string::npos) << all.substr(all.size() - 200);
  EXPECT_LT(proc_status(v.child().pid(), "VmRSS"), 256 * 1024);
  // The tree is too deep for a path-based removal: fold it up from the top.
  fd = open(root.c_str(), O_DIRECTORY | O_RDONLY);
  while (renameat(fd, "dd/dd", fd, "up") == 0) {
    ASSERT_EQ(unlinkat(fd, "dd", AT_REMOVEDIR), 0);
    ASSERT_EQ(renameat(fd, "up", fd, "dd"), 0);
  }
  close(fd);
}

}  // namespace
