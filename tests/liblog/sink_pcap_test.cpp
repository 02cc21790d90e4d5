// The pcap capture of binary log records: file header, one packet per line
// with the record's fields, no records for the tags "bsv" and "net", the
// size limit that drops the oldest packets, appending, and the record type
// texts. Captures are checked byte by byte and by capinfos and tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/test_io.h"
#include "liblog/log2.h"
#include "liblog/log2_setup.h"
#include "liblog/sink/bsv_record.h"
#include "liblog/sink/log_sinks.h"
#include "libpal/basic/thread_name.h"
#include "libpal/vfile/qvfile.h"

namespace {

using test_io::read_file;

template <typename T>
T get(const std::string& b, size_t at) {
  T v;
  memcpy(&v, b.data() + at, sizeof v);
  return v;
}

struct Packet {
  uint32_t sec, usec;
  std::string data;
};

// The packets of a capture; fails the test on a malformed file.
std::vector<Packet> packets_of(const std::string& cap) {
  std::vector<Packet> out;
  EXPECT_GE(cap.size(), 24u);
  size_t off = 24;
  while (off + 16 <= cap.size()) {
    Packet p{get<uint32_t>(cap, off), get<uint32_t>(cap, off + 4), {}};
    uint32_t caplen = get<uint32_t>(cap, off + 8);
    EXPECT_EQ(get<uint32_t>(cap, off + 12), caplen);
    EXPECT_LE(off + 16 + caplen, cap.size());
    p.data = cap.substr(off + 16, caplen);
    out.push_back(p);
    off += 16 + caplen;
  }
  EXPECT_EQ(off, cap.size());
  return out;
}

// The six texts of a packet's data (record bytes from offset 12 on).
std::vector<std::string> texts_of(const std::string& data) {
  std::vector<std::string> t;
  size_t at = 9;
  while (at < data.size()) {
    size_t nul = data.find('\0', at);
    if (nul == std::string::npos) break;
    t.push_back(data.substr(at, nul - at));
    at = nul + 1;
  }
  return t;
}

class SinkPcap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qvfile_init();
    log_sinks_register();
  }
  void SetUp() override {
    ctx_ = log2_ctx_new();
    log2_ioctl(ctx_, 40, 0, 0);
    log2_ioctl(ctx_, 42, 1, 0);
    path_ = dir_.file("log.pcap");
  }
  void TearDown() override { log2_exit(ctx_); }
  int open() { return log2_ioctl(ctx_, 20, reinterpret_cast<intptr_t>(path_.c_str()), 0); }

  temp_dir dir_;
  std::string path_;
  log2_ctx* ctx_ = nullptr;
};

TEST_F(SinkPcap, OnePacketPerLineOfLinkType147) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(log2_file_path(ctx_), path_);
  os_thread_name_set("pcapper");
  const int first_line = __LINE__ + 1;
  LOG2_CTX(ctx_, LOG2_WARN, "cdir", "hello %s", "world");
  LOG2_CTX(ctx_, LOG2_INFO, "net", "network code logs freely");
  LOG2_CTX(ctx_, LOG2_INFO, "bsv", "nor does the binary path");
  errno = ENOENT;
  LOG2_CTX(ctx_, LOG2_ERR | LOG2_F_ERRNO, "rdir", "open failed: ");
  LOG2_CTX(ctx_, LOG2_DBG | LOG2_F_BSVONLY, "pal", "records only");
  os_thread_name_del();
  const std::string cap = read_file(path_);
  ASSERT_GE(cap.size(), 24u);
  EXPECT_EQ(get<uint32_t>(cap, 0), 0xa1b2c3d4u);
  EXPECT_EQ(get<uint16_t>(cap, 4), 2);
  EXPECT_EQ(get<uint16_t>(cap, 6), 4);
  EXPECT_EQ(get<uint32_t>(cap, 16), 65536u);
  EXPECT_EQ(get<uint32_t>(cap, 20), 147u);
  std::vector<Packet> pk = packets_of(cap);
  ASSERT_EQ(pk.size(), 3u);
  struct Want {
    int level;
    const char* tag;
    const char* msg;
  };
  const Want want[] = {{LOG2_WARN, "cdir", "hello world"},
                       {LOG2_ERR, "rdir", "open failed: No such file or directory\n"},
                       {LOG2_DBG, "pal", "records only"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string& d = pk[i].data;
    EXPECT_EQ(get<uint32_t>(d, 0), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(get<uint32_t>(d, 4), static_cast<uint32_t>(os_thread_id()));
    EXPECT_EQ(static_cast<int>(d[8]), want[i].level);
    std::vector<std::string> t = texts_of(d);
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], want[i].tag);
    EXPECT_EQ(t[1].rfind("pcapper_", 0), 0u) << t[1];
    EXPECT_EQ(t[2], "tests/liblog/sink_pcap_test.cpp");  // relative to the source tree
    EXPECT_EQ(t[4], "TestBody");
    EXPECT_EQ(t[5], want[i].msg);
    EXPECT_GT(pk[i].sec, 1700000000u);
    EXPECT_LT(pk[i].usec, 1000000u);
  }
  EXPECT_EQ(texts_of(pk[0].data)[3], std::to_string(first_line));

  auto [info, rc] = test_io::run_command("capinfos -c -E " + path_ + " 2>&1");
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Number of packets:   3"), std::string::npos) << info;
  EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
  auto [list, rc2] = test_io::run_command("tshark -r " + path_ + " 2>/dev/null");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
}

TEST_F(SinkPcap, SizeLimitDropsTheOldestPackets) {
  log2_ioctl(ctx_, 22, 4096, 0);
  ASSERT_EQ(open(), 0);
  for (int i = 0; i < 200; ++i) {
    LOG2_CTX(ctx_, LOG2_INFO, "cdir", "packet %03d %s", i, std::string(static_cast<size_t>(i % 50), 'p').c_str());
    const std::string cap = read_file(path_);
    ASSERT_LT(cap.size(), 4096u + 200u) << i;
  }
  std::vector<Packet> pk = packets_of(read_file(path_));
  ASSERT_GT(pk.size(), 5u);
  EXPECT_EQ(texts_of(pk.back().data)[5].substr(0, 10), "packet 199");
  EXPECT_NE(texts_of(pk.front().data)[5].substr(0, 10), "packet 000");
  auto [info, rc] = test_io::run_command("capinfos -c " + path_ + " 2>&1");
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Number of packets:   " + std::to_string(pk.size())), std::string::npos) << info;
}

TEST_F(SinkPcap, AppendModeAddsToAnExistingCapture) {
  ASSERT_EQ(open(), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "first run");
  log2_exit(ctx_);
  ctx_ = log2_ctx_new();
  log2_ioctl(ctx_, 40, 0, 0);
  ASSERT_EQ(log2_file_mode_set(ctx_, "a"), 0);
  ASSERT_EQ(open(), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "second run");
  std::vector<Packet> pk = packets_of(read_file(path_));
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(texts_of(pk[0].data)[5], "first run");
  EXPECT_EQ(texts_of(pk[1].data)[5], "second run");
  // "w" starts a new capture.
  log2_exit(ctx_);
  ctx_ = log2_ctx_new();
  log2_ioctl(ctx_, 40, 0, 0);
  ASSERT_EQ(open(), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "third run");
  EXPECT_EQ(packets_of(read_file(path_)).size(), 1u);
}

TEST_F(SinkPcap, LongMessagesAreCutToTheRecordSize) {
  ASSERT_EQ(open(), 0);
  LOG2_CTX(ctx_, LOG2_INFO, "cdir", "%s", std::string(5000, 'm').c_str());
  std::vector<Packet> pk = packets_of(read_file(path_));
  ASSERT_EQ(pk.size(), 1u);
  EXPECT_EQ(pk[0].data.size(), BSV_LOG_RECORD_MAX - 12);
  EXPECT_EQ(pk[0].data.back(), '\0');
}

TEST(BsvType, TypeTextsParse) {
  std::vector<bsv_field> f;
  ASSERT_EQ(bsv_type_parse(bsv_type_text(1), &f), 0);
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[4].name, "level");
  EXPECT_EQ(f[4].offset, 20);
  EXPECT_EQ(f[4].size, 1);
  EXPECT_EQ(f[5].name, "tag");
  EXPECT_EQ(f[5].offset, -1);
  ASSERT_EQ(bsv_type_parse(bsv_type_text(3), &f), 0);
  EXPECT_EQ(f[7].name, "type_id");
  EXPECT_EQ(f[7].offset, 32);  // behind the 8-byte packet header: 40
  ASSERT_EQ(bsv_type_parse(bsv_type_text(2), &f), 0);
  EXPECT_EQ(f[6].offset, 23);
  EXPECT_EQ(bsv_reg_log(), 1);

  struct Bad {
    const char* text;
  };
  for (Bad b : {Bad{"a-u8,b-u128"}, Bad{"a-u8,b"}, Bad{"x-float"}}) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(bsv_type_parse(b.text, &f), -1);
  }
}

}  // namespace
