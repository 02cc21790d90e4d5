// Buffered streams: modes and share values, the byte-order mark, text and
// binary reading, line reading, writing, positioning, flushing, memory text,
// the standard streams and the absent encryption provider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "libpal/err/verr.h"
#include "libpal/vfile/qvfile.h"
#include "vfile_test_util.h"

namespace {

using vfile_test::g_log;
using vfile_test::read_file;
using vfile_test::write_file;

// Exercises the buffered stream functions on files in a temporary directory, on in-memory text and
// on the process's standard streams. Most tests put bytes on disk with write_file, open them with
// qvopen and compare what the stream returns; the writing tests look at the file with read_file,
// so bytes missing there are still in the stream's buffer. The stream layer is process-wide: the
// suite starts it once, and the last test here shuts it down and lets it come back up by itself.
// The log text in g_log is shared too, so a test that searches it clears it first.
class QvfileTest : public vfile_test::TempDirTest {
 protected:
  // Runs once, before the first SetUp, so a log line written by this start is gone or was not
  // captured by the time a test body looks at g_log.
  static void SetUpTestSuite() { qvfile_init(); }

  // Everything left to read, in chunks of `chunk` items of one byte.
  static std::string drain(qvfile* f, size_t chunk = 1000) {
    // A count of zero ends the loop at the end of the data and after a failed read alike; a caller
    // that must tell them apart asks qveof or qverror afterwards.
    std::string out;
    std::vector<char> buf(chunk);
    size_t n;
    while ((n = qvread(buf.data(), 1, chunk, f)) > 0) out.append(buf.data(), n);
    return out;
  }
};

TEST_F(QvfileTest, ByteOrderMarkHiddenFromTextReaders) {
  // A hex escape in a literal runs on for as long as hex digits follow, so the text after the mark
  // must start with something else, such as the 'l' here.
  write_file(path("bom"), "\xEF\xBB\xBFline\n");
  const struct {
    const char* mode;
    std::string expect;
  } cases[] = {
      {"r", "line\n"},
      {"rt", "line\n"},
      {"r+", "line\n"},
      {"rb", "\xEF\xBB\xBFline\n"},
      {"r+b", "\xEF\xBB\xBFline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mark stays in the data when the mode has a "b"; the other modes start reading after it,
    // with or without "+".
    qvfile* f = qvopen(path("bom").c_str(), c.mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f), c.expect);
    EXPECT_EQ(qvclose(f), 0);
  }
  // Two mark bytes only: nothing is skipped.
  write_file(path("half"), "\xEF\xBBx");
  qvfile* f = qvopen(path("half").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "\xEF\xBBx");
  qvclose(f);
  // Memory text loses its mark too.
  f = qvopen_str("\xEF\xBB\xBF[s]\nk=v\n");
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "[s]\n");
  qvclose(f);
}

TEST_F(QvfileTest, TextReadDropsCarriageReturns) {
  write_file(path("crlf"), "a\r\nb");
  qvfile* f = qvopen(path("crlf").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  // The file holds 4 bytes, a \r \n b. The \r is dropped after reading, so the count is 3 and not
  // 4.
  EXPECT_EQ(qvread(buf, 1, 4, f), 3u);
  EXPECT_STREQ(buf, "a\nb");
  // The request for 4 bytes stopped short at 3, which means the reader met the end. The binary
  // read below gets its full 4 bytes, so the end flag is still clear there.
  EXPECT_EQ(qveof(f), 1);
  qvclose(f);

  f = qvopen(path("crlf").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The 4 bytes read next carry no terminator; the zeros left behind them are what ends the string
  // for the comparison.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(qvread(buf, 1, 4, f), 4u);
  EXPECT_STREQ(buf, "a\r\nb");
  EXPECT_EQ(qveof(f), 0);
  qvclose(f);

  // Items count whole items only: 3 bytes kept of 4 give one 2-byte item.
  f = qvopen(path("crlf").c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvread(buf, 2, 2, f), 1u);
  // An item size of 0 gives 0 items, as fread does.
  EXPECT_EQ(qvread(buf, 0, 2, f), 0u);
  qvclose(f);
}

TEST_F(QvfileTest, LineEndsAreNormalised) {
  const struct {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\r\ntwo\r\n", {"one\n", "two\n"}},
      {"one\ntwo", {"one\n", "two"}},
      {"one\r\nlast\r", {"one\n", "last"}},
      {"\n\nx\n", {"\n", "\n", "x\n"}},
      {"", {}},
  };
  // Unlike qvread, qvgets treats both modes the same: \r\n becomes \n in a binary stream too, and
  // a lone \r at the very end of the data disappears, so "last\r" comes back as "last".
  for (const char* mode : {"r", "rb"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.content);
      write_file(path("lines"), c.content);
      qvfile* f = qvopen(path("lines").c_str(), mode);
      ASSERT_NE(f, nullptr);
      std::vector<std::string> got;
      char buf[64];
      while (qvgets(buf, sizeof buf, f) != nullptr) got.emplace_back(buf);
      EXPECT_EQ(got, c.lines);
      // Null from qvgets can mean end or failure, so both flags are checked. The empty file takes
      // this path on its first call.
      EXPECT_EQ(qveof(f), 1);
      EXPECT_EQ(qverror(f), 0);
      qvclose(f);
    }
  }
}

TEST_F(QvfileTest, GetsSizeLimits) {
  write_file(path("l"), "abcdefgh\nxy\n");
  qvfile* f = qvopen(path("l").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[16];
  // Filling the buffer with a visible character means that each terminator found below was put
  // there by qvgets.
  std::memset(buf, 'Z', sizeof buf);
  // Size 0 leaves no room even for the terminator and gives null. Size 1 has room for nothing else
  // and gives an empty string. Neither consumes input, since the next call still starts at 'a'.
  EXPECT_EQ(qvgets(buf, 0, f), nullptr);
  EXPECT_EQ(qvgets(buf, 1, f), buf);
  EXPECT_STREQ(buf, "");
  // Size 4 means 3 characters and the terminator. The rest of the line is kept for the following
  // call, which returns "defgh\n".
  EXPECT_EQ(qvgets(buf, 4, f), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(qvgets(buf, 16, f), buf);
  EXPECT_STREQ(buf, "defgh\n");
  EXPECT_EQ(qvgets(buf, 16, f), buf);
  EXPECT_STREQ(buf, "xy\n");
  EXPECT_EQ(qvgets(buf, 16, f), nullptr);
  EXPECT_EQ(qveof(f), 1);
  qvclose(f);
}

TEST_F(QvfileTest, LinesAcrossBufferRefills) {
  // More than one 256 KiB buffer of CRLF lines of varying lengths.
  std::string content, expect;
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  while (content.size() < 700000) {
    // Lengths run from 0 to 2999, so a line and its \n fit the 4096-byte buffer below, and empty
    // lines occur as well. With 700000 bytes in total the stream has to refill at least twice, and
    // a line or a \r\n pair can straddle the boundary.
    std::string line(rng() % 3000, 'a' + static_cast<char>(rng() % 26));
    content += line + "\r\n";
    expect += line + "\n";
  }
  write_file(path("big"), content);
  qvfile* f = qvopen(path("big").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  std::vector<char> buf(4096);
  while (qvgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) got += buf.data();
  EXPECT_EQ(got, expect);
  qvclose(f);
}

TEST_F(QvfileTest, BinaryReadsOfAllSizes) {
  std::string data(1500000, '\0');
  std::mt19937 rng(11);
  for (char& c : data) c = static_cast<char>(rng());
  write_file(path("bin"), data);
  qvfile* f = qvopen(path("bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string got;
  // The sizes lie around the 262144-byte buffer: far below it, exactly equal, one above and well
  // above. The largest, 300000, sets the length of buf and must not exceed it.
  const size_t sizes[] = {1, 7, 300000, 2, 4096, 262144, 262145, 1, 99999};
  std::vector<char> buf(300000);
  // One round of sizes adds up to 928395 bytes, so a second is needed. There, after the 262144
  // request, 1494645 bytes are in; the 262145 request gets the last 5355 and comes up short, which
  // sets the end flag checked below.
  for (size_t i = 0; got.size() < data.size(); ++i) {
    const size_t n = qvread(buf.data(), 1, sizes[i % std::size(sizes)], f);
    // Without this a read that fails early would keep the loop going forever.
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  EXPECT_EQ(got.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 1.5 MB strings.
  EXPECT_TRUE(got == data);
  EXPECT_EQ(qveof(f), 1);
  // Items of 3 bytes: only whole items count.
  ASSERT_EQ(qvseek(f, -10, 2), 0);
  EXPECT_EQ(qveof(f), 0);
  EXPECT_EQ(qvread(buf.data(), 3, 10, f), 3u);
  qvclose(f);
}

TEST_F(QvfileTest, ModesAndShares) {
  write_file(path("f"), "data");
  EXPECT_EQ(qvopen(path("f").c_str(), "x"), nullptr);
  EXPECT_EQ(qvopen(path("f").c_str(), ""), nullptr);
  // Cleared first so that an old errno value cannot satisfy the check below.
  errno = 0;
  // 80 is the sum of 64 and 16, which are both accepted alone below, so share values are not free
  // combinations of bits.
  EXPECT_EQ(qvopen(path("f").c_str(), "r", 80), nullptr);
  EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
  for (int share : {16, 32, 48, 64, 128}) {
    SCOPED_TRACE(share);
    qvfile* f = qvopen(path("f").c_str(), "r", share);
    ASSERT_NE(f, nullptr);
    qvclose(f);
  }
  // "rw": the "w" ends the mode, the stream is read-only.
  qvfile* f = qvopen(path("f").c_str(), "rw");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("zz", 1, 2, f), 0u);
  EXPECT_EQ(qverror(f), 1);
  EXPECT_EQ(qvclose(f), 0);
  // The refused write left nothing behind for qvclose to put into the file.
  EXPECT_EQ(read_file(path("f")), "data");
  // "w" cannot read.
  f = qvopen(path("w").c_str(), "w");
  ASSERT_NE(f, nullptr);
  char c;
  EXPECT_EQ(qvread(&c, 1, 1, f), 0u);
  EXPECT_EQ(qverror(f), 1);
  qvclose(f);
  // "wb+" and "w+b" both read and write, in binary.
  for (const char* mode : {"wb+", "w+b", "wbt+"}) {
    SCOPED_TRACE(mode);
    f = qvopen(path("rw").c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("a\r\nb", 1, 4, f), 4u);
    ASSERT_EQ(qvseek(f, 0, 0), 0);
    char buf[8] = {};
    // For "wbt+" the "+" after the "t" is lost as well, so the stream can write but the read gives
    // 0.
    const bool rw = std::string(mode) != "wbt+";  // "t" after "b" ends the mode
    EXPECT_EQ(qvread(buf, 1, 8, f), rw ? 4u : 0u);
    if (rw) {
      EXPECT_STREQ(buf, "a\r\nb");
    }
    qvclose(f);
  }
}

TEST_F(QvfileTest, AppendPlusWritesAtEndReadsFromStart) {
  write_file(path("a"), "head\n");
  qvfile* f = qvopen(path("a").c_str(), "a+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("tail\n", 1, 5, f), 5u);
  // The position counts the 5 bytes already in the file and the 5 still in the buffer.
  EXPECT_EQ(qvtell(f), 10);
  ASSERT_EQ(qvseek(f, 0, 0), 0);
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "head\n");
  // A seek by 0 stays at offset 5 but separates reading from writing, as C streams require between
  // the two. The write still lands at the end of the file, not at 5.
  ASSERT_EQ(qvseek(f, 0, 1), 0);
  EXPECT_EQ(qvwrite("more\n", 1, 5, f), 5u);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(read_file(path("a")), "head\ntail\nmore\n");

  f = qvopen(path("a").c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("x", 1, 1, f), 1u);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(read_file(path("a")), "head\ntail\nmore\nx");
}

TEST_F(QvfileTest, TellAndSeekAccountForTheBuffer) {
  qvfile* f = qvopen(path("w").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("0123456789", 1, 10, f), 10u);
  EXPECT_EQ(qvtell(f), 10);
  EXPECT_EQ(read_file(path("w")), "");  // still buffered
  EXPECT_EQ(qvflush(f), 0);
  EXPECT_EQ(read_file(path("w")), "0123456789");
  EXPECT_EQ(qvtell(f), 10);
  EXPECT_EQ(qvclose(f), 0);

  f = qvopen(path("w").c_str(), "r+");
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  // The stream may have fetched more than the 3 bytes asked for, yet qvtell reports where the
  // reader is, not how far the driver got.
  EXPECT_EQ(qvread(buf, 1, 3, f), 3u);
  EXPECT_EQ(qvtell(f), 3);
  // The step is counted from the reader's position: 3 + 2 = 5, where the next byte is '5'.
  ASSERT_EQ(qvseek(f, 2, 1), 0);
  EXPECT_EQ(qvtell(f), 5);
  EXPECT_EQ(qvread(buf, 1, 1, f), 1u);
  EXPECT_EQ(buf[0], '5');
  // Flushing a reading stream puts the driver where the reader is.
  EXPECT_EQ(qvflush(f), 0);
  // The reader stands at 6 after taking '5', so "AB" replaces the bytes at 6 and 7 and the
  // position becomes 8.
  EXPECT_EQ(qvwrite("AB", 1, 2, f), 2u);
  EXPECT_EQ(qvtell(f), 8);
  ASSERT_EQ(qvseek(f, -1, 2), 0);
  EXPECT_EQ(qvread(buf, 1, 1, f), 1u);
  EXPECT_EQ(buf[0], '9');
  // A target before the start is refused, and the stream can still be closed normally.
  EXPECT_EQ(qvseek(f, -100, 0), -1);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(read_file(path("w")), "012345AB89");
}

TEST_F(QvfileTest, LargeWritesBypassTheBuffer) {
  std::string data(700000, '\0');
  std::mt19937 rng(3);
  for (char& c : data) c = static_cast<char>(rng());
  qvfile* f = qvopen(path("big").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite(data.data(), 1, 100, f), 100u);
  EXPECT_EQ(qvwrite(data.data() + 100, 1, 400000, f), 400000u);  // buffered bytes go first
  // No flush was made, so the 100 buffered bytes and the 400000 after them must both have gone
  // straight to the file.
  EXPECT_EQ(read_file(path("big")).size(), 400100u);
  // 2999 items of 100 bytes are the remaining 299900. The return value counts items, not bytes.
  EXPECT_EQ(qvwrite(data.data() + 400100, 100, 2999, f), 2999u);
  EXPECT_EQ(qvtell(f), 700000);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_TRUE(read_file(path("big")) == data);
}

TEST_F(QvfileTest, MemoryStreams) {
  qvfile* f = qvopen_str("first\r\nsecond");
  ASSERT_NE(f, nullptr);
  // A memory stream has no descriptor and reports 0, which is also the number of standard input,
  // so the value does not tell the two apart.
  EXPECT_EQ(qvfileno(f), 0);
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "first\n");
  // Positions count the raw text: the line came back as 6 characters, but 7 bytes were consumed
  // with the \r.
  EXPECT_EQ(qvtell(f), 7);
  EXPECT_EQ(qvwrite("x", 1, 1, f), 0u);
  EXPECT_EQ(qverror(f), 1);
  // The text is 13 bytes long, yet a position past it is accepted; it is the next read that gives
  // 0 and sets the end flag.
  ASSERT_EQ(qvseek(f, 100, 0), 0);
  EXPECT_EQ(qvread(line, 1, 1, f), 0u);
  EXPECT_EQ(qveof(f), 1);
  // 13 - 6 = 7, the start of "second".
  ASSERT_EQ(qvseek(f, -6, 2), 0);
  EXPECT_EQ(qveof(f), 0);
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(qvseek(f, -1, 0), -1);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(qvopen_str(nullptr), nullptr);
}

TEST_F(QvfileTest, PathForms) {
  write_file(path("p"), "x");
  const std::string forms[] = {
      "file://" + path("p"),
      "  \"" + path("p") + "\"  ",
      "'" + path("p") + "'",
      dir_ + "\\p",
      path("p") + "?key=abc&alg=aes",
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    qvfile* f = qvopen(text.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f), "x");
    EXPECT_EQ(qvclose(f), 0);
  }
  // A digit and a colon at the start name a volume, and none is mounted.
  g_log.clear();
  EXPECT_EQ(qvopen("3:/whatever", "r"), nullptr);
  EXPECT_NE(g_log.find("vol_idx=3 > max_vol_count=0"), std::string::npos) << g_log;
  // Further on they are just part of the name.
  const std::string odd = path("x3:y");
  qvfile* f = qvopen(odd.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvclose(f), 0);
  // The file must exist under its full name, colon included.
  EXPECT_TRUE(std::filesystem::exists(odd));
  errno = 0;
  EXPECT_EQ(qvopen(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(QvfileTest, NoProviderMeansNoKeys) {
  write_file(path("k"), "plain");
  // The query is not part of the file name, and without a provider its key leaves the content
  // readable as it is.
  qvfile* f = qvopen((path("k") + "?alg=x&key=secret").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Setting a key fails whether the algorithm is empty or named, and the failure does not disturb
  // the stream: the content is still read afterwards.
  EXPECT_EQ(qvfile_set_key(f, "", "secret"), -1);
  EXPECT_EQ(qvfile_set_key(f, "aes", "k"), -1);
  EXPECT_EQ(drain(f), "plain");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, FilenoIsTheDescriptor) {
  write_file(path("n"), "x");
  qvfile* f = qvopen(path("n").c_str(), "r");
  ASSERT_NE(f, nullptr);
  struct stat a {}, b {};
  ASSERT_EQ(fstat(qvfileno(f), &a), 0);
  ASSERT_EQ(stat(path("n").c_str(), &b), 0);
  // The same inode shows that the number belongs to the opened file and is not just some valid
  // descriptor.
  EXPECT_EQ(a.st_ino, b.st_ino);
  qvclose(f);
  EXPECT_EQ(qvfileno(qv_stdout), STDOUT_FILENO);
  EXPECT_EQ(qvfileno(qv_stderr), STDERR_FILENO);
  EXPECT_EQ(qvfileno(qv_stdin), STDIN_FILENO);
}

TEST_F(QvfileTest, FailedFinalFlushStillCloses) {
  qvfile* f = qvopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // Opening /dev/full works and writes to it fail for lack of space. Eight bytes stay in the
  // buffer, so the failure first shows when qvclose hands them over.
  EXPECT_EQ(qvwrite("buffered", 1, 8, f), 8u);
  EXPECT_EQ(qverror(f), 0);
  EXPECT_EQ(qvclose(f), -1);  // the stream is freed all the same (checked by the sanitizer build)

  f = qvopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  // More than the 256 KiB buffer holds, so the write reaches the device and fails at once. Nothing
  // stays buffered, so flush and close then succeed: a good result from qvclose does not prove
  // that earlier writes worked.
  std::string big(300000, 'x');
  EXPECT_EQ(qvwrite(big.data(), 1, big.size(), f), 0u);
  EXPECT_EQ(qverror(f), 1);
  EXPECT_EQ(qvflush(f), 0);  // nothing left to hand over
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, FlushAllReachesEveryWritableStream) {
  qvfile* a = qvopen(path("a").c_str(), "w");
  qvfile* b = qvopen(path("b").c_str(), "a");
  qvfile* r = qvopen_str("read only");
  ASSERT_TRUE(a && b && r);
  qvwrite("AAA", 1, 3, a);
  qvwrite("BB", 1, 2, b);
  EXPECT_EQ(read_file(path("a")), "");
  // Null stands for the open streams as a group. The read-only one among them must not turn the
  // result into a failure.
  EXPECT_EQ(qvflush(nullptr), 0);
  EXPECT_EQ(read_file(path("a")), "AAA");
  EXPECT_EQ(read_file(path("b")), "BB");
  qvclose(a);
  qvclose(b);
  qvclose(r);
}

TEST_F(QvfileTest, StandardOutputStream) {
  ASSERT_NE(qv_stdout, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text pending in the C library's stdout goes out before descriptor 1 is swapped; otherwise it
  // could end up in the pipe.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  EXPECT_EQ(qvwrite("to stdout", 1, 9, qv_stdout), 9u);
  // This must come before descriptor 1 is restored, or the nine bytes would go to the real output.
  EXPECT_EQ(qvflush(qv_stdout), 0);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // With descriptor 1 restored this is the last write end of the pipe. Once it is closed, the read
  // below ends instead of waiting if nothing arrived.
  close(fds[1]);
  char buf[16] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "to stdout");
  close(fds[0]);
}

TEST_F(QvfileTest, ThreadsShareOneStream) {
  qvfile* f = qvopen(path("mt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([f, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of varying length so that some cross the buffer's end.
        const std::string line = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                 std::string(static_cast<size_t>(i % 97), 'p') + "\n";
        // The whole line goes in one call, since a single call is the unit that other threads must
        // not split.
        qvwrite(line.data(), 1, line.size(), f);
      }
    });
  }
  // The threads use f, so they must have finished before it is closed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(qvclose(f), 0);

  f = qvopen(path("mt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The number each thread's next line must carry. Lines of different threads may mix freely, but
  // those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  char line[256];
  int count = 0;
  while (qvgets(line, sizeof line, f) != nullptr) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line, "%d:%d:", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "lost or reordered line of thread " << t;
    next[t] = i + 1;
    const std::string expect = std::to_string(t) + ":" + std::to_string(i) + ":" +
                               std::string(static_cast<size_t>(i % 97), 'p') + "\n";
    EXPECT_EQ(line, expect);
    ++count;
  }
  // The order check cannot notice lines missing from the end of a thread's sequence; the total of
  // 20000 does.
  EXPECT_EQ(count, kThreads * kLines);
  qvclose(f);
}

TEST_F(QvfileTest, UseBeforeInitStartsTheLayer) {
  // Undoes the suite's start, and the standard streams go back to null with it.
  qvfile_exit();
  EXPECT_EQ(qv_stdin, nullptr);
  EXPECT_EQ(qv_stdout, nullptr);
  g_log.clear();
  // Opening a stream, even one on memory, starts the layer again with a complaint in the log and
  // brings the standard streams back, so tests that run later find it working.
  qvfile* f = qvopen_str("x");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(g_log.find("pl_init must call.."), std::string::npos) << g_log;
  EXPECT_NE(qv_stdout, nullptr);
  qvclose(f);
}

}  // namespace
