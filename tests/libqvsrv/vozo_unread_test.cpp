// Clients that ask a real vozo for batch reads or enumerations and never
// read the answers: the session's queued output stays within its bound
// (the daemon's resident memory hardly grows), nothing is lost when the
// client reads at last, and a client that keeps posting without reading is
// cut after the read time-out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/string/str_escape.h"
#include "libqvsd/vozo_cmd.h"
#include "librdir/mfile_fmt.h"

namespace {

namespace fs = std::filesystem;
using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

// Resident memory of `pid` in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr int kFiles = 48;
constexpr size_t kFileSize = 2 << 20;

class VozoUnread : public ::testing::Test {
 protected:
  void SetUp() override {
    root = top.path() + "/root";
    fs::create_directories(root + "/big");
    const std::string data(kFileSize, 'z');
    for (int i = 0; i < kFiles; ++i) top.write("root/big/f" + std::to_string(i), data, 0644);
    v = std::make_unique<Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1", "read_timeout_s=2"});
    c = std::make_unique<Client>(v->port(), 15000);
    ASSERT_EQ(c->login1(":", "").status, VOZO_OK);
  }
  void TearDown() override {
    c.reset();
    EXPECT_EQ(v->stop().status, 0);
  }

  Answer text(int code, const std::string& arg, std::string* out = nullptr) {
    return text_command(*c, code, arg, out, 8 << 20);
  }
  // A batch of 4 MiB records reading every big file.
  void open_batch() {
    ASSERT_EQ(text(VOZO_CODE_MFILE_OPEN, "4194308\t2000\t1\tffffffff\tffffffff\t1a4\t1ed").status, VOZO_OK);
  }
  static std::string read_request() {
    std::string list, line;
    for (int i = 0; i < kFiles; ++i) {
      line.clear();
      libmfile_read_sprintf(&line, "f" + std::to_string(i), kFileSize);
      list += line + "\n";
    }
    return "/big\t" + str_escape_tab(list);
  }

  temp_dir top;
  std::string root;
  std::unique_ptr<Vozo> v;
  std::unique_ptr<Client> c;
};

TEST_F(VozoUnread, UnreadBatchResultsHoldTheBatchBackAndLoseNothing) {
  const long rss0 = rss_kib(v->child().pid());
  open_batch();
  ASSERT_EQ(text(VOZO_CODE_MFILE_READ, read_request()).status, VOZO_OK);
  usleep(1500 * 1000);  // the batch reads as far as its bound lets it
  const long grown = rss_kib(v->child().pid()) - rss0;
  EXPECT_LT(grown, 40 * 1024) << "KiB grown with " << kFiles * kFileSize / 1024 << " KiB of results unread";
  // Everything comes when the client reads at last, in order, whole.
  std::string all, part;
  const size_t want = kFiles * (kFileSize + MFILE_DATA_HDR_LEN);
  for (int i = 0; i < 200 && all.size() < want; ++i) {
    ASSERT_EQ(text(VOZO_CODE_MFILE_RESULTS, "", &part).status, VOZO_OK);
    all += part;
  }
  ASSERT_EQ(all.size(), want);
  for (int i = 0; i < kFiles; ++i) {
    const size_t at = i * (kFileSize + MFILE_DATA_HDR_LEN) + MFILE_DATA_HDR_LEN;
    ASSERT_EQ(all.find_first_not_of('z', at), i + 1 < kFiles ? at + kFileSize : std::string::npos) << "file " << i;
  }
}

TEST_F(VozoUnread, ClientPostingWithoutReadingIsCutAfterTheReadTimeOut) {
  const long rss0 = rss_kib(v->child().pid());
  open_batch();
  const std::string req = read_request();
  const auto start = std::chrono::steady_clock::now();
  int posted = 0;
  for (; posted < 20; ++posted) {
    if (text(VOZO_CODE_MFILE_READ, req).status != VOZO_OK) break;
  }
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(posted, 20) << "every post was taken";
  EXPECT_GE(secs, 1.5) << "cut before the read time-out";
  EXPECT_LT(secs, 8.0);
  EXPECT_LT(rss_kib(v->child().pid()) - rss0, 48 * 1024);
  // The daemon serves the next client.
  c = std::make_unique<Client>(v->port());
  EXPECT_EQ(c->login1(":", "").status, VOZO_OK);
}

TEST_F(VozoUnread, UnreadEnumerationHoldsTheWalkBackAndLosesNothing) {
  // About 17 MiB of listing: 60,000 files with names of 200 bytes.
  const std::string stem(190, 'n');
  for (int d = 0; d < 15; ++d) {
    const std::string dir = root + "/w/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 4000; ++f) std::ofstream(dir + "/" + stem + std::to_string(100000 + f));
  }
  const long rss0 = rss_kib(v->child().pid());
  ASSERT_EQ(text(VOZO_CODE_RDIR_OPEN, "/w\t200\t500\t\t\t\t\t").status, VOZO_OK);
  usleep(1500 * 1000);
  const long grown = rss_kib(v->child().pid()) - rss0;
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(grown, 10 * 1024) << "KiB grown with the listing unread";
#else
  // The sanitizer keeps freed memory in quarantine and adds its own: the
  // daemon's resident size says nothing of its queues then.
  (void)grown;
#endif
  std::string all, part;
  for (int i = 0; i < 1000 && (all.size() < 2 || all.compare(all.size() - 2, 2, "\r\r") != 0); ++i) {
    ASSERT_EQ(text(VOZO_CODE_RDIR_READ, "", &part).status, VOZO_OK);
    all += part;
  }
  size_t files = 0;
  for (size_t at = all.find("\nF " + stem); at != std::string::npos; at = all.find("\nF " + stem, at + 1)) ++files;
  EXPECT_EQ(files, 60000u);
}

}  // namespace
