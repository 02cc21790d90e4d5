// Remote files through the client calls against a real vozo: round trips
// with and without offsets under both codecs, safe replacement (new content
// appears only at a close with metadata; a dropped connection or a killed
// daemon leaves the old content), keep-content repairs, in-place writes,
// extended-attribute streams, the other file operations; and, against the
// in-test server, block counts and version gates.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "e2e/delay_relay.h"
#include "e2e/vozo_util.h"
#include "libpal/os/tmp_file.h"
#include "libpal/vfile/os_file.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/test_server.h"

namespace {

namespace fs = std::filesystem;

// The engine's open flags: read, write (create and truncate), write keeping
// the content; all name the file in composite form.
constexpr uint64_t kRead = 0x281081;
constexpr uint64_t kWrite = 0x2e002a;
constexpr uint64_t kWriteKeep = 0x2e000c;
// Block size that connect() gives the client, so larger transfers go in pieces: the 307217 bytes
// of the round-trip test make four full blocks of 65536 and a rest of 45073.
constexpr int kBlock = 0x10000;

// Composite form of a plain path: the name, then two NUL bytes. The explicit length 2 is needed,
// since a string built from the bare literal would stop at its first NUL and add nothing.
std::string zz(const std::string& path) { return path + std::string("\0\0", 2); }
// Composite form that names an extended attribute. The name goes in without its "user." prefix:
// "d/f" with "old" gives 3 + 3 + 3 + 2 = 11 bytes and reaches user.old.
std::string zz_xattr(const std::string& path, const std::string& name) {
  return path + std::string("\0X\0", 3) + name + std::string("\0\0", 2);
}

// The same size and seed give the same bytes on every run, because the sequence of mt19937 is
// fixed by the standard. Bytes 0 to 511 are 'a', 512 to 1535 are noise, then the pattern repeats.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Runs of repeated bytes and noise, so lz4 really packs.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 512) % 3 == 0 ? 'a' : gen() & 0xff);
  return s;
}

// A file that cannot be opened gives an empty string, so a comparison with non-empty content also
// shows that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of temporaries left in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  // Looks at the directory itself, not below it, and throws if the directory is missing.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (os_tmp_name_is(e.path().filename().string())) out.push_back(e.path().filename());
  }
  return out;
}

// Each test gets its own daemon and an lz4 connection to it. Tests compare what goes through the
// connection with what they see directly in the served directory on the local disk.
class VozoCliFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served root lies one level below the temporary directory, so a path that climbs out of
    // it would land at a place a test can check, such as top/x for "../x".
    root = top.path() + "/root";
    fs::create_directories(root + "/d");
    v = std::make_unique<e2e::Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    c = connect("lz4");
  }

  // Opens one more independent connection to the same daemon. A failure is recorded but does not
  // end the test, since ASSERT cannot be used in a function that returns a value; callers must
  // check for null.
  std::unique_ptr<vozo_cli> connect(const std::string& pack) {
    errp e;
    std::string url = "qvp://127.0.0.1:" + std::to_string(v->port()) + "/?pack=" + pack;
    auto cli = vozo_cli_connect(url.c_str(), &e);
    EXPECT_NE(cli, nullptr) << e.msg;
    // Replaces whatever block size the connection came with, so that the places where transfers
    // are split are known to the tests.
    if (cli) cli->block_size = kBlock;
    return cli;
  }

  // Writes `data` to `path` (open flags `mode`) and closes with metadata.
  void put(vozo_cli* cli, const std::string& path, const std::string& data, uint64_t mode = kWrite) {
    // An ASSERT here leaves put() alone, not the test that called it; the caller goes on and fails
    // at its own comparisons.
    vozo_file* f = vozo_cli_open(cli, path, mode);
    ASSERT_NE(f, nullptr) << cli->err.msg;
    ASSERT_EQ(vozo_cli_write(f, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()))
        << cli->err.msg;
    vozo_meta m;
    m.type = 2;
    m.mode = 0100644;
    m.mtime = m.atime = 1600000000;
    // The metadata argument matters: on a file opened for safe replacement, a close without it
    // would throw the written data away.
    ASSERT_EQ(vozo_cli_close(f, &m), 0) << cli->err.msg;
  }

  // Reads at most n bytes through a fresh handle and returns what came, so a file shorter than n
  // gives a shorter string. With off left at -1 the read begins at the handle's own position,
  // which is the start just after an open.
  std::string get(vozo_cli* cli, const std::string& path, int64_t n, uint64_t mode = kRead, int64_t off = -1) {
    vozo_file* f = vozo_cli_open(cli, path, mode);
    EXPECT_NE(f, nullptr) << cli->err.msg;
    if (f == nullptr) return "";
    std::string buf(static_cast<size_t>(n), '\0');
    int64_t got = vozo_cli_read(f, buf.data(), n, off);
    EXPECT_GE(got, 0) << cli->err.msg;
    // A failed read returns a negative count; clamping it to 0 keeps the conversion to size_t from
    // asking for a huge string.
    buf.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    EXPECT_EQ(vozo_cli_close(f, nullptr), 0);
    return buf;
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and last the
  // directory the daemon serves.
  temp_dir top;
  std::string root;
  std::unique_ptr<e2e::Vozo> v;
  std::unique_ptr<vozo_cli> c;
};

TEST_F(VozoCliFile, RoundTripsUnderBothCodecsWithAndWithoutOffsets) {
  const std::string data = random_bytes(300 * 1024 + 17, 1);
  for (const char* pack : {"none", "lz4"}) {
    SCOPED_TRACE(pack);
    auto cli = connect(pack);
    ASSERT_TRUE(cli);
    // Checks that the requested codec is really in use; otherwise both rounds could run with the
    // same one unnoticed.
    EXPECT_STREQ(cli->pack.name, pack);
    // The two path forms go with different flag sets: the composite path with the engine's flags,
    // the plain path with the OS_FILE ones.
    struct Case {
      std::string path;
      uint64_t rmode, wmode;
    } cases[] = {{zz("d/composite"), kRead, kWrite}, {"d/plain", OS_FILE_RDONLY, OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC}};
    for (const Case& k : cases) {
      put(cli.get(), k.path, data, k.wmode);
      // c_str() ends at the first NUL, which turns the composite path back into a local file name:
      // "d/composite" and its two NULs become "d/composite".
      const std::string local = root + "/" + k.path.c_str();
      EXPECT_EQ(slurp(local), data);
      // Asks for 100 bytes more than the file holds, so the read has to end at the end of the file
      // and report the shorter count.
      EXPECT_EQ(get(cli.get(), k.path, static_cast<int64_t>(data.size()) + 100, k.rmode), data);
      // A read at an offset, then a write at an offset.
      EXPECT_EQ(get(cli.get(), k.path, 70000, k.rmode, 100000), data.substr(100000, 70000));
      // Without the truncate bit the present content stays. The check below depends on it:
      // everything outside the three changed bytes must still equal data.
      vozo_file* f = vozo_cli_open(cli.get(), k.path, k.wmode & ~uint64_t{OS_FILE_TRUNC});
      ASSERT_NE(f, nullptr) << cli->err.msg;
      EXPECT_EQ(vozo_cli_write(f, "XYZ", 3, 200000), 3);
      // A write at an explicit offset also moves the handle's position, to 200000 + 3.
      EXPECT_EQ(f->pos, 200003);
      vozo_meta m;
      m.mode = 0644;
      ASSERT_EQ(vozo_cli_close(f, &m), 0) << cli->err.msg;
      std::string want = data;
      want.replace(200000, 3, "XYZ");
      EXPECT_EQ(slurp(local), want);
    }
  }
}

TEST_F(VozoCliFile, CloseWithMetadataPutsContentAndMetadataInPlace) {
  top.write("root/d/f", "old content", 0600);
  const std::string path = root + "/d/f";
  ASSERT_EQ(setxattr(path.c_str(), "user.keep", "me", 2, 0), 0);
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The inode shows later whether the name leads to a new file or the old one was rewritten.
  const ino_t old_ino = sb.st_ino;
  vozo_file* f = vozo_cli_open(c.get(), zz("d/f"), kWrite);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_write(f, "new content!", 12), 12);
  // Nothing changes under the file's name before the close.
  EXPECT_EQ(slurp(path), "old content");
  // The new content is gathered in one temporary in the same directory as the file it will
  // replace.
  EXPECT_EQ(temporaries(root + "/d").size(), 1u);
  vozo_meta m;
  m.type = 2;
  m.mode = 0100640;
  m.mtime = 1500000000;
  m.atime = 1500000001;
  // Giving a file to another owner needs root rights on Linux, so the owner checks below hold for
  // a daemon that runs with them.
  m.uid = 1234;
  m.gid = 4321;
  ASSERT_EQ(vozo_cli_close(f, &m), 0) << c->err.msg;
  EXPECT_TRUE(c->files.empty());
  ASSERT_EQ(stat(path.c_str(), &sb), 0);  // before a read moves the access time
  EXPECT_EQ(slurp(path), "new content!");
  // A different inode means that the name now leads to a new file. The mode, owner and user.keep
  // checks are therefore about what was put on that new file.
  EXPECT_NE(sb.st_ino, old_ino);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(sb.st_atim.tv_sec, 1500000001);
  EXPECT_EQ(sb.st_uid, 1234u);
  EXPECT_EQ(sb.st_gid, 4321u);
  // An attribute value has no ending NUL; the zero-filled buffer supplies it for the string
  // comparison.
  char val[8] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.keep", val, sizeof val), 2);
  EXPECT_STREQ(val, "me");
  EXPECT_TRUE(temporaries(root + "/d").empty());
}

TEST_F(VozoCliFile, PlainCloseOrDroppedConnectionKeepsTheOldContent) {
  top.write("root/d/f", "old content", 0644);
  const std::string path = root + "/d/f";
  // A plain close drops the new content.
  vozo_file* f = vozo_cli_open(c.get(), zz("d/f"), kWrite);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_write(f, "half", 4), 4);
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  EXPECT_EQ(slurp(path), "old content");
  EXPECT_TRUE(temporaries(root + "/d").empty());
  // So does a connection that goes away in the middle of a file.
  auto other = connect("lz4");
  ASSERT_TRUE(other);
  f = vozo_cli_open(other.get(), zz("d/f"), kWrite);
  ASSERT_NE(f, nullptr);
  const std::string big = random_bytes(200000, 2);
  // 100000 bytes are more than one block of 65536, so the transfer is well under way when the
  // connection ends.
  ASSERT_EQ(vozo_cli_write(f, big.data(), 100000), 100000);
  EXPECT_EQ(temporaries(root + "/d").size(), 1u);
  // The file handle f belongs to this connection and must not be used after this call.
  vozo_cli_exit_imp(std::move(other), false);
  // The daemon notices the lost connection in its own time, so the test looks every 20 ms for up
  // to 5 seconds. The check after the loop decides, not the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!temporaries(root + "/d").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(temporaries(root + "/d").empty());
  EXPECT_EQ(slurp(path), "old content");
}

TEST_F(VozoCliFile, KilledDaemonLeavesTheOldContent) {
  top.write("root/d/f", "old content", 0644);
  vozo_file* f = vozo_cli_open(c.get(), zz("d/f"), kWrite);
  ASSERT_NE(f, nullptr) << c->err.msg;
  const std::string big = random_bytes(200000, 3);
  // 131072 bytes are exactly two full blocks.
  ASSERT_EQ(vozo_cli_write(f, big.data(), 131072), 131072);
  // SIGKILL cannot be caught, so the daemon gets no chance to tidy up; the old content must
  // survive without any help from it.
  v->stop(SIGKILL);
  EXPECT_EQ(slurp(root + "/d/f"), "old content");
  // What a killed daemon leaves has the temporary's name, which listings skip.
  for (const auto& e : fs::directory_iterator(root + "/d")) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "f" || os_tmp_name_is(name)) << name;
  }
  // With the daemon gone, a write on the open handle has to come back as a failure.
  EXPECT_LT(vozo_cli_write(f, big.data(), 1000), 0);
}

TEST_F(VozoCliFile, KeepContentOpenRepairsARange) {
  const std::string old = random_bytes(200000, 4);
  top.write("root/d/f", old, 0644);
  vozo_file* f = vozo_cli_open(c.get(), zz("d/f"), kWriteKeep);
  ASSERT_NE(f, nullptr) << c->err.msg;
  const std::string patch(5000, 'P');
  ASSERT_EQ(vozo_cli_write(f, patch.data(), 5000, 70000), 5000);
  // Reads through the handle see the kept content with the patch.
  std::string back(10, '\0');
  // The range straddles the start of the patch: bytes 69995 to 69999 are old, 70000 to 70004 are
  // patched.
  ASSERT_EQ(vozo_cli_read(f, back.data(), 10, 69995), 10);
  EXPECT_EQ(back, old.substr(69995, 5) + "PPPPP");
  // The handle already shows the patch while the file's name still shows the old bytes, so the
  // repair happens on a copy until the close.
  EXPECT_EQ(slurp(root + "/d/f"), old);
  vozo_meta m;
  m.mode = 0644;
  ASSERT_EQ(vozo_cli_close(f, &m), 0) << c->err.msg;
  std::string want = old;
  want.replace(70000, 5000, patch);
  EXPECT_EQ(slurp(root + "/d/f"), want);
}

// Through a link with a delay, the rate the blocks come back at is sampled
// across read calls, so the window of blocks asked ahead grows past its
// two-block start while a file is read call by call, and the reads stay
// exact.
TEST_F(VozoCliFile, ReadAheadWindowGrowsAcrossCalls) {
  const std::string data = random_bytes(12 << 20, 12);
  top.write("root/d/big", data, 0644);
  e2e::DelayRelay relay(v->port(), 10);
  errp e;
  auto slow = vozo_cli_connect(("qvp://127.0.0.1:" + std::to_string(relay.port()) + "/?pack=none").c_str(), &e);
  ASSERT_NE(slow, nullptr) << e.msg;
  slow->block_size = kBlock;
  const int64_t start = vozo_cli_write_window(slow.get());
  EXPECT_EQ(start, 2 * kBlock);
  vozo_file* f = vozo_cli_open(slow.get(), zz("d/big"), kRead);
  ASSERT_NE(f, nullptr) << slow->err.msg;
  constexpr int64_t kCall = 1 << 20;
  std::string back(data.size(), '\0');
  for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += kCall)
    ASSERT_EQ(vozo_cli_read(f, back.data() + off, kCall, off), kCall) << slow->err.msg;
  EXPECT_TRUE(back == data);
  EXPECT_GE(vozo_cli_write_window(slow.get()), 4 * start);
  EXPECT_EQ(vozo_cli_close(f, nullptr), 0) << slow->err.msg;
}

TEST_F(VozoCliFile, InPlaceBitWritesUnderTheFilesOwnName) {
  top.write("root/d/f", "0123456789", 0644);
  struct stat before, after;
  ASSERT_EQ(stat((root + "/d/f").c_str(), &before), 0);
  vozo_file* f = vozo_cli_open(c.get(), zz("d/f"), kWriteKeep | VOZO_OPEN_INPLACE);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_write(f, "ab", 2, 4), 2);
  // The write's answer is read when it is needed: by the flush here.
  ASSERT_EQ(vozo_cli_file_flush(f), 0) << c->err.msg;
  EXPECT_EQ(slurp(root + "/d/f"), "0123ab6789");
  EXPECT_TRUE(temporaries(root + "/d").empty());
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  ASSERT_EQ(stat((root + "/d/f").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(root + "/d/f"), "0123ab6789");
}

TEST_F(VozoCliFile, ExtendedAttributeStreams) {
  top.write("root/d/f", "data", 0644);
  const std::string path = root + "/d/f";
  ASSERT_EQ(setxattr(path.c_str(), "user.old", "old value", 9, 0), 0);
  // The limit of 100 is above the value's 9 bytes; the read ends with the value.
  EXPECT_EQ(get(c.get(), zz_xattr("d/f", "old"), 100), "old value");
  // Written through a stream, set at close.
  vozo_file* f = vozo_cli_open(c.get(), zz_xattr("d/f", "color"), kWrite);
  ASSERT_NE(f, nullptr) << c->err.msg;
  // Successive writes to the stream are joined into one value: 5 + 4 = 9 bytes.
  ASSERT_EQ(vozo_cli_write(f, "dark ", 5), 5);
  ASSERT_EQ(vozo_cli_write(f, "blue", 4), 4);
  // Unlike the content of a safely replaced file, an attribute stream is stored by a close without
  // metadata.
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0) << c->err.msg;
  char val[32] = {};
  ASSERT_EQ(getxattr(path.c_str(), "user.color", val, sizeof val), 9);
  EXPECT_STREQ(val, "dark blue");
  EXPECT_EQ(slurp(path), "data");
  // A missing attribute cannot be read.
  EXPECT_EQ(vozo_cli_open(c.get(), zz_xattr("d/f", "none"), kRead), nullptr);
  EXPECT_NE(c->err.code, 0);
  // A composite path with nothing in it is refused before sending.
  EXPECT_EQ(vozo_cli_open(c.get(), std::string("\0\0", 2), kRead), nullptr);
  EXPECT_EQ(c->err.msg, "unkown error=9");
}

TEST_F(VozoCliFile, SeekSizeStatTimesInfoAndSmallFiles) {
  vozo_file* f = vozo_cli_open(c.get(), "d/g", OS_FILE_RDWR | OS_FILE_CREATE | VOZO_OPEN_INPLACE);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_write(f, "hello world", 11), 11);
  // Five back from the end of 11 bytes is 6, where "world" begins. Reading those five bytes brings
  // the position to 11 again.
  EXPECT_EQ(vozo_cli_seek(f, -5, SEEK_END), 6);
  char buf[8] = {};
  EXPECT_EQ(vozo_cli_read(f, buf, 5), 5);
  EXPECT_STREQ(buf, "world");
  ASSERT_EQ(vozo_cli_set_size(f, 5), 0);
  // Shrinking the file leaves the position alone, so it now lies beyond the new end at 5.
  EXPECT_EQ(f->pos, 11);
  os_dirent d;
  ASSERT_EQ(vozo_cli_fstat(f, &d), 0) << c->err.msg;
  EXPECT_EQ(d.size, 5);
  EXPECT_EQ(d.type, 2);
  // The access time comes first and the modification time second; the checks below read back the
  // second.
  ASSERT_EQ(vozo_cli_set_ftime(f, os_time{1400000000, 5}, os_time{1400000001, 7}, os_time{}), 0) << c->err.msg;
  ASSERT_EQ(vozo_cli_fstat(f, &d), 0);
  EXPECT_EQ(d.mtime.sec, 1400000001);
  EXPECT_EQ(d.mtime.nsec, 7);
  vozo_file_info info;
  ASSERT_EQ(vozo_cli_file_info(f, &info), 0) << c->err.msg;
  EXPECT_EQ(info.len, 5u);
  // The offset the server reports agrees with the position the client keeps.
  EXPECT_EQ(info.offset, 11u);
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  EXPECT_EQ(slurp(root + "/d/g"), "hello");

  const std::string small = random_bytes(3000, 5);
  // Directory and name are passed separately and no handle is involved; the result is the number
  // of bytes written.
  EXPECT_EQ(vozo_cli_write_small(c.get(), "d", "small", 0, small.data(), 3000), 3000) << c->err.msg;
  EXPECT_EQ(slurp(root + "/d/small"), small);
  EXPECT_EQ(fs::status(root + "/d/small").permissions(), fs::perms(0644));
}

TEST_F(VozoCliFile, OpenVariants) {
  vozo_file* f = vozo_cli_open2(c.get(), "d/o2", OS_FILE_WRONLY | OS_FILE_CREATE | VOZO_OPEN_INPLACE, 0600);
  ASSERT_NE(f, nullptr) << c->err.msg;
  ASSERT_EQ(vozo_cli_write(f, "two", 3), 3);
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  EXPECT_EQ(slurp(root + "/d/o2"), "two");
  EXPECT_EQ(fs::status(root + "/d/o2").permissions(), fs::perms(0600));
  // Read access, open existing.
  f = vozo_cli_wopen(c.get(), "d/o2", static_cast<int32_t>(0x80000000u), 0, 3, 0, 0);
  ASSERT_NE(f, nullptr) << c->err.msg;
  char buf[4] = {};
  EXPECT_EQ(vozo_cli_read(f, buf, 3), 3);
  EXPECT_STREQ(buf, "two");
  ASSERT_EQ(vozo_cli_close(f, nullptr), 0);
  // Create new over an existing file fails.
  EXPECT_EQ(vozo_cli_wopen(c.get(), "d/o2", 0x40000000, 0, 1, 0, 0), nullptr);
  // A refused open must not leave an entry in the client's list of open files.
  EXPECT_TRUE(c->files.empty());
}

TEST_F(VozoCliFile, ServerRefusalsReachTheCaller) {
  EXPECT_EQ(vozo_cli_open(c.get(), zz("d/missing"), kRead), nullptr);
  EXPECT_NE(c->err.code, 0);
  EXPECT_NE(c->last_error, 0);
  // The link leads out of the served root, so opening it must be refused and not followed.
  fs::create_symlink("/etc/hostname", root + "/d/link");
  EXPECT_EQ(vozo_cli_open(c.get(), zz("d/link"), kRead), nullptr);
  EXPECT_EQ(vozo_cli_open(c.get(), zz("../x"), kWrite), nullptr);
  EXPECT_FALSE(fs::exists(top.path() + "/x"));
  EXPECT_TRUE(c->files.empty());
}

// Against the in-test server, which counts the commands it receives.
TEST(VozoCliFileBlocks, ShortFileEndsTheReadAfterTheShortBlock) {
  for (const char* ver : {"1.9.0", "1.6.3"}) {
    SCOPED_TRACE(ver);
    test_server s;
    s.version = ver;
    s.file_data = random_bytes(100 * 1024, 6);
    s.start();
    errp e;
    auto c = vozo_cli_connect((s.url() + "?pack=none").c_str(), &e);
    ASSERT_TRUE(c) << e.msg;
    c->block_size = kBlock;
    vozo_file* f = vozo_cli_open(c.get(), "f", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr) << c->err.msg;
    std::string buf(150 * 1024, '\0');
    const bool v164 = std::string(ver) == "1.9.0";
    EXPECT_EQ(vozo_cli_read(f, buf.data(), 150 * 1024, 0), 100 * 1024);
    buf.resize(100 * 1024);
    EXPECT_EQ(buf, s.file_data);
    EXPECT_EQ(f->pos, 100 * 1024);
    EXPECT_EQ(vozo_cli_close(f, nullptr), 0);
    vozo_cli_exit(std::move(c));
    // The goodbye is not answered: give the server a moment to read it.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard g(s.mu);
        if (!s.cmds.empty() && s.cmds.back() == VOZO_CMD_BYE) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.stop();
    std::vector<int> after_open;
    {
      std::lock_guard g(s.mu);
      auto it = std::find(s.cmds.begin(), s.cmds.end(), VOZO_CMD_OPEN);
      ASSERT_NE(it, s.cmds.end());
      after_open.assign(it + 1, s.cmds.end());
    }
    // Positioned reads ask for the whole range at once; the block past the
    // short one is answered empty and dropped.
    std::vector<int> want = v164 ? std::vector<int>{VOZO_CMD_PREAD, VOZO_CMD_PREAD, VOZO_CMD_PREAD, VOZO_CMD_CLOSE,
                                                    VOZO_CMD_BYE}
                                 : std::vector<int>{VOZO_CMD_SEEK, VOZO_CMD_READ, VOZO_CMD_READ, VOZO_CMD_CLOSE,
                                                    VOZO_CMD_BYE};
    EXPECT_EQ(after_open, want);
  }
}

// A block that fails after its write call has returned fails the file: a
// later write or the close reports it with the block's offset, and the
// close drops the new content (a plain close, never the one with
// metadata that would put it in place). The blocks before it were written.
TEST(VozoCliFileBlocks, AFailedBlockInFlightFailsTheFile) {
  for (int64_t bad : {int64_t{0}, int64_t{3} * kBlock, int64_t{7} * kBlock}) {
    SCOPED_TRACE(bad);
    test_server s;
    s.fail_write_at = bad;
    s.start();
    errp e;
    auto c = vozo_cli_connect((s.url() + "?pack=none").c_str(), &e);
    ASSERT_TRUE(c) << e.msg;
    c->block_size = kBlock;
    vozo_file* f = vozo_cli_open(c.get(), "f", OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr) << c->err.msg;
    const std::string data = random_bytes(8 * kBlock, 9);
    int failed_writes = 0;
    for (int i = 0; i < 8; ++i) {
      const int64_t w = vozo_cli_write(f, data.data() + i * kBlock, kBlock, i * kBlock);
      if (w < 0) {
        ++failed_writes;
        EXPECT_NE(c->err.msg.find("(block at " + std::to_string(bad) + ")"), std::string::npos) << c->err.msg;
      } else {
        // A write call that returns a count came before the failure was known.
        EXPECT_EQ(failed_writes, 0);
        EXPECT_EQ(w, kBlock);
      }
    }
    vozo_meta m;
    m.mode = 0644;
    EXPECT_EQ(vozo_cli_close(f, &m), -1);
    EXPECT_NE(c->err.msg.find("No space left on device"), std::string::npos) << c->err.msg;
    EXPECT_NE(c->err.msg.find("(block at " + std::to_string(bad) + ")"), std::string::npos) << c->err.msg;
    EXPECT_TRUE(c->files.empty());
    {
      std::lock_guard g(s.mu);
      EXPECT_EQ(std::count(s.codes.begin(), s.codes.end(), VOZO_CODE_CLOSE_META), 0);
      EXPECT_EQ(std::count(s.cmds.begin(), s.cmds.end(), VOZO_CMD_CLOSE), 1);
      EXPECT_EQ(s.file_data.substr(0, static_cast<size_t>(bad)), data.substr(0, static_cast<size_t>(bad)));
    }
    // The context goes on: the next exchange gets its own answer.
    EXPECT_EQ(vozo_cli_block_size(c.get()), kBlock);
    vozo_file* g = vozo_cli_open(c.get(), "f", OS_FILE_RDONLY);
    EXPECT_NE(g, nullptr) << c->err.msg;
  }
}

TEST(VozoCliFileBlocks, VersionGatesFailBeforeSending) {
  test_server s;
  s.version = "1.8.1";
  s.start();
  errp e;
  auto c = vozo_cli_connect(s.url().c_str(), &e);
  ASSERT_TRUE(c) << e.msg;
  size_t sent = 0;
  {
    std::lock_guard g(s.mu);
    // Number of commands sent so far; the refused open must leave it unchanged.
    sent = s.cmds.size();
  }
  EXPECT_EQ(vozo_cli_open(c.get(), "f", OS_FILE_RDONLY | uint64_t{VOZO_OPEN_V182}), nullptr);
  EXPECT_EQ(c->err.code, -12);
  EXPECT_EQ(c->err.msg, "not supported, please upgrade qvsd to the latest version");
  // 1.8.1 has 1.6.7: that bit passes the gate.
  EXPECT_NE(vozo_cli_open(c.get(), "f", OS_FILE_RDONLY | uint64_t{VOZO_OPEN_V167}), nullptr) << c->err.msg;
  {
    std::lock_guard g(s.mu);
    // One more command after two opens: the first was stopped in the client, the second was sent.
    ASSERT_EQ(s.cmds.size(), sent + 1);
    EXPECT_EQ(s.cmds.back(), VOZO_CMD_OPEN);
  }
}

TEST(VozoCliFileBlocks, DataThatDoesNotUnpackFailsTheRead) {
  // The client selects lz4; this server sends its bytes unpacked.
  test_server s;
  s.file_data = std::string(1000, 'z');
  s.start();
  errp e;
  auto c = vozo_cli_connect((s.url() + "?pack=lz4").c_str(), &e);
  ASSERT_TRUE(c) << e.msg;
  vozo_file* f = vozo_cli_open(c.get(), "f", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  // The expected message is logged at the verbose level, so the level is raised for the one read
  // and put back right after it.
  int old = log2_get_level(nullptr);
  log2_set_level(nullptr, LOG2_VERB);
  log_capture cap;
  char buf[1000];
  EXPECT_EQ(vozo_cli_read(f, buf, 1000), -1);
  log2_set_level(nullptr, old);
  EXPECT_EQ(c->err.msg, "unkown error=7");
  // The text is matched up to "ret=", since the value after it comes from the unpacker.
  EXPECT_EQ(cap.count("sdcomp_unpack pack_len=1000 buf_len=1000 ret="), 1) << cap.joined();
  // A failed read leaves the position where it was.
  EXPECT_EQ(f->pos, 0);
}

TEST(VozoCliFileBlocks, WindowsServersGetTheTimeoutsOnce) {
  test_server s;
  s.file_data = "abc";
  s.start();
  errp e;
  auto c = vozo_cli_connect((s.url() + "?pack=none&read_timeout=20").c_str(), &e);
  ASSERT_TRUE(c) << e.msg;
  // Set by hand to make the client treat the in-test server as a Windows one. It must happen
  // before the open, which marks the time-outs as pending.
  c->srv_windows = true;
  c->block_size = 0x10000;  // no round-trip measurement among the codes
  vozo_file* f = vozo_cli_open(c.get(), "f", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->read_timeout_pending);
  char buf[4];
  // The test server does not know 10100: the read fails with the warning.
  EXPECT_EQ(vozo_cli_read(f, buf, 3), -1);
  {
    std::lock_guard g(s.mu);
    ASSERT_FALSE(s.codes.empty());
    EXPECT_EQ(s.codes.back(), VOZO_CODE_READ_TIMEOUT);
    // The 20 seconds from the URL arrive in milliseconds and one second shorter: (20 - 1) * 1000 =
    // 19000.
    EXPECT_EQ(s.texts.back(), "19000");
  }
  // The write time-out failing does not stop the write (which this server
  // then refuses as unknown).
  EXPECT_EQ(vozo_cli_write(f, "x", 1), -1);
  // The mark is cleared although the server refused the time-out, so it is not sent again with the
  // next write.
  EXPECT_FALSE(f->write_timeout_pending);
  {
    std::lock_guard g(s.mu);
    EXPECT_EQ(s.codes.back(), VOZO_CODE_WRITE_TIMEOUT);
    EXPECT_EQ(s.cmds.back(), VOZO_CMD_WRITE);
  }
}

}  // namespace
