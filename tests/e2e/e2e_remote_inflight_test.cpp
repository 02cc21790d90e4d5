// Requests in flight: a big file through a link with a delay keeps its
// blocks in flight (the connection that moves it makes a handful of turns,
// the client sending again after an answer came back, far fewer than the
// file has blocks) and lands exactly, in a push and in a pull; directory
// times that travel without being waited for still report a refusal, for
// its directory, and fail the run; a listing of many directories, and an
// unchanged re-push of them, ask the listings ahead instead of waiting for
// each directory's; small files pushed and pulled in many directories keep
// their batches in flight instead of waiting for each directory's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "e2e/delay_relay.h"
#include "e2e/e2e_remote.h"
#include "e2e/hostile_server.h"

namespace {

using namespace e2e;

// 32 blocks of 256 KiB, the size a link past 2 ms gets.
constexpr size_t kFileSize = 8u << 20;
constexpr int kDelayMs = 20;
// The login, the root's statistics, the open, the close with its metadata
// and the turns of a window that grows from two blocks: under the 32 turns
// a client waiting for each block would make on the blocks alone.
constexpr int kMaxTurns = 24;

class RemoteInflight : public ::testing::Test {
 protected:
  TempDir top;
  Server srv{top.file("srv"), top.file("users.ini")};
  DelayRelay relay{srv.port(), kDelayMs};

  std::string relayed(const std::string& path) const {
    return std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(relay.port()) + path;
  }
  int busiest() {
    const std::vector<int> t = relay.turns();
    return t.empty() ? 0 : *std::max_element(t.begin(), t.end());
  }
};

TEST_F(RemoteInflight, BigFilePushAndPullKeepTheLinkFull) {
  const fs::path src = top.file("src");
  fs::create_directories(src);
  write_file(src / "big.bin", pattern(kFileSize, 7));
  Result r = zidi({"mode=cp", "if=" + src.string(), "of=" + relayed("/big")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(src, fs::path(top.file("srv")) / "big");
  const int push_turns = busiest();
  EXPECT_GT(push_turns, 0);
  EXPECT_LE(push_turns, kMaxTurns);

  DelayRelay back{srv.port(), kDelayMs};
  const std::string from = std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(back.port()) + "/big";
  const fs::path dst = top.file("dst");
  r = zidi({"mode=cp", "if=" + from, "of=" + dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(src, dst);
  const std::vector<int> t = back.turns();
  ASSERT_FALSE(t.empty());
  EXPECT_LE(*std::max_element(t.begin(), t.end()), kMaxTurns);
}

// A block whose refusal comes back after its write call returned fails its
// file: counted as failed, and the file is not put in place.
TEST_F(RemoteInflight, ABlockRefusedInFlightFailsItsFile) {
  const fs::path src = top.file("src");
  fs::create_directories(src);
  write_file(src / "big.bin", pattern(6u << 20, 3));
  write_file(src / "small.txt", "small\n");
  auto writes = std::make_shared<std::atomic<int>>(0);
  HostileServer refuse(srv.port(), [writes](const HostileReq& q, HostileReply& r) {
    if (q.cmd != VOZO_CMD_PWRITE || writes->fetch_add(1) != 2) return;
    blob_buf b;
    b.add_i32("errno", VERR_WRITE_ERROR);
    b.add_string("errno_str", "Write error");
    r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
  });
  const std::string to = std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(refuse.port()) + "/t";
  Result r = zidi({"mode=cp", "flag=counters", "if=" + src.string(), "of=" + to});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(summary_count(r, "o_fail_count"), 1) << r.err;
  const fs::path dst = fs::path(top.file("srv")) / "t";
  EXPECT_FALSE(fs::exists(dst / "big.bin"));
  EXPECT_EQ(read_file(dst / "small.txt"), "small\n");
}

TEST_F(RemoteInflight, ARefusedDirectoryTimeIsReportedForItsDirectory) {
  const fs::path src = top.file("src");
  for (int d = 0; d < 12; ++d) {
    const fs::path dir = src / ("d" + std::to_string(10 + d));
    fs::create_directories(dir);
    write_file(dir / "f", pattern(1000, static_cast<unsigned>(d)));
    set_mtime(dir, 1400000000 + d);
  }
  set_mtime(src, 1400000000);
  HostileServer refuse(srv.port(), [](const HostileReq& q, HostileReply& r) {
    if (q.code != VOZO_CODE_LUTIME || q.text.find("/d15\t") == std::string::npos) return;
    blob_buf b;
    b.add_i32("errno", VERR_DISK_FULL);
    b.add_string("errno_str", "No space left on device");
    r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
  });
  const std::string to = std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(refuse.port()) + "/t";
  // The refusal stops the run as a full disk does, naming the directory,
  // though its answer came back after later directories' requests left.
  Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + to});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("/t/d15"), std::string::npos) << r.err;
}

}  // namespace

// Listings asked ahead: a tree of 40 directories listed, and re-pushed
// unchanged, through the delayed link. A client that waited for each
// directory's listing (its request and its reads) would make several turns
// per directory; asked ahead, the turns grow with the depth of the tree.
class RemoteListingsAhead : public RemoteInflight {
 protected:
  static constexpr int kDirs = 40;
  // The login, the opening and one or two turns a level.
  static constexpr int kMaxListingTurns = 16;

  fs::path make_tree() {
    const fs::path src = top.file("src");
    make_wide_tree(src.string(), kDirs, 3);  // src/g<k>/d<n>: three levels
    return src;
  }
};

TEST_F(RemoteListingsAhead, AListingOfManyDirectoriesDoesNotWaitForEach) {
  const fs::path src = make_tree();
  Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  Result ls = zidi({"mode=ls", "if=" + relayed("/t")});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const fs::path served = fs::path(top.file("srv")) / "t";
  // The listing names every entry: the served tree's own listing, with the
  // URL's path in place of the served directory.
  std::string want = expected_listing(served.string());
  for (size_t at = 0; (at = want.find(served.string(), at)) != std::string::npos;) want.replace(at, served.string().size(), "/t");
  EXPECT_EQ(ls.out, want);
  const int turns = busiest();
  EXPECT_GT(turns, 0);
  EXPECT_LE(turns, kMaxListingTurns);
}

TEST_F(RemoteListingsAhead, AnUnchangedRePushDoesNotWaitForEachDirectory) {
  const fs::path src = make_tree();
  Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zidi({"mode=sync", "flag=counters", "if=" + src.string(), "of=" + relayed("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary_count(r, "total_write"), 0) << r.err;
  expect_identical(src, fs::path(top.file("srv")) / "t");
  EXPECT_LE(busiest(), kMaxListingTurns);
}

// Small files of many directories, pushed into an empty tree and pulled
// back into another, through a link with a longer delay (the daemon's own
// work per batch stays well under a round trip). A client that waited for
// each directory's batches (the subdirectories made, the files written or
// read) would make a turn or more per directory on the batch connection;
// with the batches in flight, a handful of turns in all.
class RemoteBatchesAhead : public RemoteInflight {
 protected:
  static constexpr int kDirs = 40;
  static constexpr int kFiles = 6;
  // The login, the batch's opening, the first results and the last; the
  // listings' connection, one or two a level (as above).
  static constexpr int kMaxBatchTurns = 16;
  DelayRelay slow{srv.port(), 60};

  fs::path make_tree() {
    const fs::path src = top.file("src");
    for (int d = 0; d < kDirs; ++d) {
      const fs::path dir = src / ("g" + std::to_string(d % 8)) / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        write_file(dir / ("f" + std::to_string(f)), pattern(100 + 37 * static_cast<size_t>(f), d * kFiles + f));
      }
    }
    return src;
  }
  std::string slow_url(const std::string& path) const {
    return std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(slow.port()) + path;
  }
  int slow_busiest() {
    const std::vector<int> t = slow.turns();
    return t.empty() ? 0 : *std::max_element(t.begin(), t.end());
  }
};

TEST_F(RemoteBatchesAhead, APushOfManyDirectoriesDoesNotWaitForEach) {
  const fs::path src = make_tree();
  Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + slow_url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(src, fs::path(top.file("srv")) / "t");
  const int turns = slow_busiest();
  EXPECT_GT(turns, 0);
  EXPECT_LE(turns, kMaxBatchTurns);
}

TEST_F(RemoteBatchesAhead, APullOfManyDirectoriesDoesNotWaitForEach) {
  const fs::path src = make_tree();
  Result r = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path dst = top.file("dst");
  r = zidi({"mode=sync", "if=" + slow_url("/t"), "of=" + dst.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(fs::path(top.file("srv")) / "t", dst);
  const int turns = slow_busiest();
  EXPECT_GT(turns, 0);
  EXPECT_LE(turns, kMaxBatchTurns);
}

// A write batch whose command the daemon refuses while later batches are
// already in flight: the results behind it can no longer be matched to
// their batches, so the connection is given up and the files of every
// batch lost with it fail (rather than one batch's results being taken for
// another's, or the run reporting success); the next sync repairs the tree.
TEST_F(RemoteBatchesAhead, ARefusedBatchInFlightFailsTheRun) {
  const fs::path src = make_tree();
  auto writes = std::make_shared<std::atomic<int>>(0);
  HostileServer refuse(srv.port(), [writes](const HostileReq& q, HostileReply& r) {
    if (q.code != VOZO_CODE_MFILE_WRITE || writes->fetch_add(1) != 2) return;
    blob_buf b;
    b.add_i32("errno", VERR_GENERAL_FAILURE);
    b.add_string("errno_str", "cmder_post_msg3 failed");
    b.add_binary("data", "", 0);
    r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
  });
  const std::string to = std::string("qvp://") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(refuse.port()) + "/t";
  Result r = zidi({"mode=sync", "flag=counters", "if=" + src.string(), "of=" + to});
  EXPECT_EQ(r.status, 2) << r.err;
  // The files of the batches lost with the connection count as failed:
  // the refused one's and those behind it, none of them posted again on
  // the next connection.
  EXPECT_GE(summary_count(r, "o_fail_count"), 2 * kFiles) << r.out;
  EXPECT_GT(writes->load(), 3);
  r = zidi({"mode=sync", "if=" + src.string(), "of=" + srv.url("/t")});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_identical(src, fs::path(top.file("srv")) / "t");
}
