// Log sinks as users set them up: zidi with "file=zidi.pcap" in the zidi.ini
// beside it leaves a capture that capinfos and tshark read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_dir.h"
#include "common/test_io.h"
#include "e2e/e2e_util.h"

namespace e2e {
namespace {

using test_io::read_file;

// Runs the test body's child processes from `dir`, then goes back.
class InDir {
 public:
  explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(LogSinks, ZidiIniPcapFileGivesACaptureThatToolsRead) {
  ZidiCopy zidi("[log]\nfile=zidi.pcap\n");
  temp_dir work;
  fs::create_directories(work.file("src"));
  work.write("src/a", "alpha\n");
  work.write("src/b", "beta\n");
  Result r;
  {
    InDir in(work.path());
    r = run_bin(zidi.bin(), {"mode=cp", "if=src", "of=dst"});
  }
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cap = work.file("zidi.pcap");
  ASSERT_TRUE(fs::is_regular_file(cap)) << "the capture lands where zidi runs";
  auto [info, rc] = test_io::run_command("capinfos " + cap + " 2>&1");
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("File type:           Wireshark/tcpdump/... - pcap"), std::string::npos) << info;
  EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
  auto [list, rc2] = test_io::run_command("tshark -r " + cap + " 2>/dev/null");
  EXPECT_EQ(rc2, 0);
  auto [count, rc3] = test_io::run_command("capinfos -c -M " + cap + " | sed -n 's/^Number of packets: *//p'");
  ASSERT_EQ(rc3, 0);
  const long packets = std::stol(count);
  EXPECT_GT(packets, 2);
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), packets) << list;
  // Records, not text: the capture is no log text file.
  EXPECT_NE(read_file(cap).find("cmd=["), std::string::npos);
  EXPECT_EQ(read_file(cap).find(" DEBUG "), std::string::npos);
}

}  // namespace
}  // namespace e2e
