// The file object over the local driver and the special devices: path
// resolution, driver choice, flag mapping, parents made on create, the size
// probe, control codes, vector forms and whole-file helpers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libpal/vfile/os_file.h"
#include "vfile_test_util.h"

namespace {

using vfile_test::g_log;
using vfile_test::read_file;
using vfile_test::write_file;

// Adds nothing to the base fixture, which supplies path() and dir_; deriving gives these tests a
// suite name of their own.
class OsFileTest : public vfile_test::TempDirTest {};

// The local driver's handle is its descriptor plus one, which leaves 0 free to mean "no handle",
// so descriptor 0 stays representable. Use this just on files whose driver is "file"; a null file
// has handle 0 and comes out as -1.
int fd_of(os_file* f) { return static_cast<int>(os_file_handle(f)) - 1; }

TEST_F(OsFileTest, PathFormsOpenTheSameFile) {
  write_file(path("a"), "content");
  const struct {
    std::string text;
    uint32_t flags;
  } cases[] = {
      {"file://" + dir_ + "/a", OS_FILE_RDONLY},
      {dir_ + "//a", OS_FILE_RDONLY},
      {"//" + dir_.substr(1) + "///a", OS_FILE_RDONLY},
      {dir_ + "/a", OS_FILE_RDONLY | OS_FILE_RAW_PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    os_file* f = os_file_open(c.text.c_str(), c.flags);
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_STREQ(f->ops->name, "file");
    char buf[16] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "content");
    EXPECT_TRUE(os_file_close(f));
  }
}

// Blanks and backslashes are name bytes, with or without normalisation:
// "a\\b " beside a directory "a" holding "b" opens as itself.
TEST_F(OsFileTest, BlanksAndBackslashesStayInTheName) {
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
  write_file(path("a/b"), "inner");
  const std::pair<std::string, std::string> files[] = {
      {"a\\b", "bs"}, {"a\\b ", "bs blank"}, {" a", "lead"}, {"a ", "trail"}, {"\\", "lone"}, {"b\\", "end"}};
  for (const auto& [name, data] : files) write_file(path(name), data);
  for (uint32_t raw : {0u, uint32_t{OS_FILE_RAW_PATH}}) {
    for (const auto& [name, data] : files) {
      SCOPED_TRACE(name + (raw ? " raw" : ""));
      os_file* f = os_file_open(path(name).c_str(), OS_FILE_RDONLY | raw);
      ASSERT_NE(f, nullptr) << strerror(errno);
      EXPECT_EQ(std::string(os_file_path(f)), path(name));
      char buf[16] = {};
      EXPECT_EQ(os_file_read(f, buf, sizeof buf), static_cast<int64_t>(data.size()));
      EXPECT_EQ(std::string(buf), data);
      EXPECT_TRUE(os_file_close(f));
    }
  }
  // Creating one makes no parent out of its backslashes.
  os_file* f = os_file_open(path("n\\x\\y").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(os_file_close(f));
  struct stat st {};
  EXPECT_EQ(lstat(path("n\\x\\y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(lstat(path("n").c_str(), &st), 0);
}

TEST_F(OsFileTest, RawPathKeepsBlanksAndSlashRuns) {
  write_file(path("a"), "x");
  // With the blank kept, the path no longer starts with a slash, so it is a relative name whose
  // first component is a single space. No such directory exists, hence ENOENT.
  const std::string blank = " " + dir_ + "/a";
  EXPECT_EQ(os_file_open(blank.c_str(), OS_FILE_RDONLY | OS_FILE_RAW_PATH), nullptr);
  EXPECT_EQ(errno, ENOENT);
  const std::string runs = dir_ + "//a";
  // The system treats "//" inside a path like "/", so the open succeeds; the stored path still has
  // to show the run exactly as given.
  os_file* f = os_file_open(runs.c_str(), OS_FILE_RDONLY | OS_FILE_RAW_PATH);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(os_file_path(f)), runs);
  os_file_close(f);
}

TEST_F(OsFileTest, ResolvedPathIsStored) {
  write_file(path("a"), "x");
  os_file* f = os_file_open(("file://" + dir_ + "///a").c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(os_file_path(f)), dir_ + "/a");
  os_file_close(f);
  f = os_file_open("////", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(os_file_path(f), "/");
  os_file_close(f);
}

TEST_F(OsFileTest, DriverChosenFromDevicePath) {
  const struct {
    const char* path;
    uint32_t flags;
    const char* driver;
  } cases[] = {
      {"/dev/null", OS_FILE_WRONLY, "null"},
      {"/dev/zero", OS_FILE_RDONLY, "zero"},
      {"/dev/random", OS_FILE_RDONLY, "random"},
      {"/dev/stdin", OS_FILE_RDONLY, "stdin"},
      {"/dev/stdout", OS_FILE_WRONLY, "stdout"},
      {"/dev/stderr", OS_FILE_WRONLY, "stderr"},
      {"/dev//zero", OS_FILE_RDONLY, "zero"},
      {"\\dev\\null", OS_FILE_WRONLY, nullptr},                        // a relative name, no device
      {"/dev/full", OS_FILE_WRONLY, "file"},                           // not special: the real device
      {"/dev//zero", OS_FILE_RDONLY | OS_FILE_RAW_PATH, "file"},      // no exact name match
      {"/dev/zero/", OS_FILE_RDONLY | OS_FILE_RAW_PATH, nullptr},      // the local path, not a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    os_file* f = os_file_open(c.path, c.flags);
    if (c.driver == nullptr) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_STREQ(f->ops->name, c.driver);
    EXPECT_TRUE(os_file_close(f));
  }
  EXPECT_EQ(os_file_open("/dev/nothing", OS_FILE_RDONLY), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, NullAndZeroAndRandomDevices) {
  os_file* null = os_file_open("/dev/null", OS_FILE_WRONLY);
  ASSERT_NE(null, nullptr);
  std::vector<char> data(100000, 'q');
  // The null device claims the full length for plain and positioned writes alike, and keeps no
  // position: a seek to 10 still answers 0 and the size stays 0.
  EXPECT_EQ(os_file_write(null, data.data(), 100000), 100000);
  EXPECT_EQ(os_file_pwrit(null, data.data(), 5000, 77), 5000);
  EXPECT_EQ(os_file_seek(null, 10, 0), 0);
  EXPECT_EQ(os_file_size(null), 0);
  EXPECT_TRUE(os_file_fsync(null));
  EXPECT_TRUE(os_file_ftruncate(null, 3));
  EXPECT_FALSE(os_file_ioctl(null, OS_FILE_CAN_SPARSE, nullptr, 0));
  // "null" has no read slot.
  g_log.clear();
  // An operation whose slot in the driver table is empty fails with -1 and logs the checked
  // expression. The log was cleared just before, so the line found must come from this call.
  EXPECT_EQ(os_file_read(null, data.data(), 10), -1);
  EXPECT_NE(g_log.find("expr[ctx->ops->read]: chk_assert failed\n"), std::string::npos) << g_log;
  EXPECT_TRUE(os_file_close(null));

  os_file* zero = os_file_open("/dev/zero", OS_FILE_RDONLY);
  ASSERT_NE(zero, nullptr);
  std::vector<uint8_t> buf(8192, 0xAA);
  EXPECT_EQ(os_file_read(zero, buf.data(), 8192), 8192);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 8192);
  // Refilled with a non-zero pattern so that the zeros counted next can come from this pread
  // alone. Byte 100 must keep 0xAA, which shows that no more than the 100 requested bytes were
  // written.
  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_EQ(os_file_pread(zero, buf.data(), 100, 1 << 20), 100);
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + 100, 0), 100);
  EXPECT_EQ(buf[100], 0xAA);
  g_log.clear();
  EXPECT_EQ(os_file_write(zero, buf.data(), 1), -1);
  EXPECT_NE(g_log.find("expr[ctx->ops->writ]"), std::string::npos);
  EXPECT_FALSE(os_file_fsync(zero));
  EXPECT_NE(g_log.find("expr[ctx->ops->sync]"), std::string::npos);
  EXPECT_TRUE(os_file_close(zero));

  os_file* rnd = os_file_open("/dev/random", OS_FILE_RDONLY);
  ASSERT_NE(rnd, nullptr);
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  EXPECT_EQ(os_file_read(rnd, a.data(), 4096), 4096);
  EXPECT_EQ(os_file_pread(rnd, b.data(), 4096, 0), 4096);
  EXPECT_NE(a, b);
  // Random data holds about 4096 / 256 = 16 zero bytes. A limit of 100 leaves ample room for
  // chance, yet catches a buffer whose tail was left at its initial zeros.
  EXPECT_LT(std::count(a.begin(), a.end(), 0), 100);
  EXPECT_TRUE(os_file_close(rnd));
}

// Runs `body` with descriptor `fd` replaced by `with`, restoring it after.
template <typename F>
void with_fd(int fd, int with, F body) {
  // The duplicate keeps the original open file alive, since dup2 closes whatever `fd` referred to.
  // The asserts here return from this helper alone, not from the calling test.
  const int saved = dup(fd);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(with, fd), fd);
  // A fatal assertion inside a lambda body returns from that lambda, so the descriptor is still
  // restored by the lines after it.
  body();
  dup2(saved, fd);
  close(saved);
}

TEST_F(OsFileTest, StandardStreamDevicesUseTheProcessDescriptors) {
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  // Text still buffered in stdout would otherwise be flushed into the pipe while the descriptor is
  // swapped and spoil the 11 bytes counted below.
  fflush(stdout);
  with_fd(STDOUT_FILENO, out_pipe[1], [] {
    os_file* f = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "hello", 5), 5);
    // The stream devices ignore the offset of a positioned write: a pipe has none, so 1000 is
    // dropped and the bytes follow "hello". Seek reports 0 for the same kind of stream.
    EXPECT_EQ(os_file_pwrit(f, " world", 6, 1000), 6);
    EXPECT_EQ(os_file_seek(f, 0, 2), 0);
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_TRUE(os_file_close(f));
  });
  // The original stdout is back by now, so this closes the last write end. Had the device written
  // nothing, the read below would return 0 instead of blocking.
  close(out_pipe[1]);
  char buf[32] = {};
  EXPECT_EQ(read(out_pipe[0], buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "hello world");
  close(out_pipe[0]);
  // Closing the device left descriptor 1 open.
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);

  int in_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(write(in_pipe[1], "abcdef", 6), 6);
  // Closing the write end before reading lets the final read see end of stream and return 0; with
  // a writer left open it could wait for more data.
  close(in_pipe[1]);
  with_fd(STDIN_FILENO, in_pipe[0], [] {
    os_file* f = os_file_open("/dev/stdin", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    char b[8] = {};
    // The offset 500 is ignored, so this takes "abc" from the stream. The next read asks for 5
    // bytes and gets the 3 that remain, "def", completing the buffer.
    EXPECT_EQ(os_file_pread(f, b, 3, 500), 3);
    EXPECT_EQ(os_file_read(f, b + 3, 5), 3);
    EXPECT_STREQ(b, "abcdef");
    EXPECT_EQ(os_file_read(f, b, 5), 0);
    EXPECT_TRUE(os_file_close(f));
  });
  close(in_pipe[0]);

  // Called twice because a repeated setup must be harmless. Indexes 0 to 2 then give the three
  // standard streams, and an index past them gives null.
  os_file_std_init();
  os_file_std_init();
  ASSERT_NE(os_file_std(0), nullptr);
  EXPECT_STREQ(os_file_std(0)->ops->name, "stdin");
  EXPECT_STREQ(os_file_std(1)->ops->name, "stdout");
  EXPECT_STREQ(os_file_std(2)->ops->name, "stderr");
  EXPECT_EQ(os_file_std(3), nullptr);
}

TEST_F(OsFileTest, OpenFlagsMapToPosixFlags) {
  write_file(path("f"), "0123456789");
  // When several access bits are given, read-only wins over write-only, which wins over
  // read-write; no access bit at all also means read-only. So WRONLY | RDWR opens as O_WRONLY.
  const struct {
    uint32_t flags;
    int access;
    bool append;
    bool sync;
  } cases[] = {
      {0, O_RDONLY, false, false},
      {OS_FILE_RDONLY, O_RDONLY, false, false},
      {OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR, O_RDONLY, false, false},
      {OS_FILE_WRONLY | OS_FILE_RDWR, O_WRONLY, false, false},
      {OS_FILE_RDWR, O_RDWR, false, false},
      {OS_FILE_WRONLY | OS_FILE_APPEND, O_WRONLY, true, false},
      {OS_FILE_RDWR | OS_FILE_SYNC, O_RDWR, false, true},
      // Engine and remote-only bits reach the driver and change nothing.
      {0x81081 & ~uint32_t{OS_FILE_STREAM}, O_RDONLY, false, false},
      {OS_FILE_RDWR | OS_FILE_REMOTE_A | OS_FILE_REMOTE_B | OS_FILE_ENG_WRITE, O_RDWR, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    os_file* f = os_file_open(path("f").c_str(), c.flags);
    ASSERT_NE(f, nullptr);
    // Asks the kernel for the flags in force on the descriptor, so the test sees the result of the
    // mapping and not what the file object remembers.
    const int fl = fcntl(fd_of(f), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, c.access);
    // Expected in every case of the table: the local driver adds O_NONBLOCK although no caller
    // flag asks for it.
    EXPECT_NE(fl & O_NONBLOCK, 0);
    EXPECT_EQ((fl & O_APPEND) != 0, c.append);
    // On Linux O_SYNC includes the O_DSYNC bit, so the whole mask is compared; a plain non-zero
    // test would also accept a file opened with O_DSYNC alone.
    EXPECT_EQ((fl & O_SYNC) == O_SYNC, c.sync);
    os_file_close(f);
  }
  // None of the flag sets above may truncate the file, not even those that open it for writing.
  EXPECT_EQ(read_file(path("f")), "0123456789");
}

TEST_F(OsFileTest, CreateTruncateAndAppend) {
  // The mask is process-wide and decides the mode of new files, so it is fixed here to make 0644
  // independent of the environment, and put back at the end.
  const mode_t old = umask(022);
  os_file* f = os_file_open(path("new").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "abcdef", 6), 6);
  os_file_close(f);
  struct stat st {};
  ASSERT_EQ(stat(path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  f = os_file_open(path("new").c_str(), OS_FILE_WRONLY | OS_FILE_APPEND);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "gh", 2), 2);
  os_file_close(f);
  EXPECT_EQ(read_file(path("new")), "abcdefgh");

  // The file holds "abcdefgh" at this point; without truncation the one-byte write would leave
  // "zbcdefgh".
  f = os_file_open(path("new").c_str(), OS_FILE_WRONLY | OS_FILE_TRUNC);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "z", 1), 1);
  os_file_close(f);
  EXPECT_EQ(read_file(path("new")), "z");
  umask(old);
}

TEST_F(OsFileTest, CreateMakesMissingParents) {
  const std::string deep = path("a/b/c.txt");
  // Missing parents are made just for a create. A plain write open must fail and leave no
  // directory behind, which the next line checks before the create is tried.
  EXPECT_EQ(os_file_open(deep.c_str(), OS_FILE_WRONLY), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  os_file* f = os_file_open(deep.c_str(), OS_FILE_WRONLY | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr) << strerror(errno);
  EXPECT_EQ(os_file_write(f, "deep", 4), 4);
  os_file_close(f);
  EXPECT_EQ(read_file(deep), "deep");
  struct stat st {};
  ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A parent that is a file cannot be made: the retry fails too.
  write_file(path("plain"), "");
  EXPECT_EQ(os_file_open(path("plain/x/y").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE), nullptr);
}

TEST_F(OsFileTest, SizeOfRegularFilesKeepsTheOffset) {
  write_file(path("empty"), "");
  os_file* f = os_file_open(path("empty").c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_size(f), 0);
  os_file_close(f);

  write_file(path("f"), std::string(12345, 'x'));
  f = os_file_open(path("f").c_str(), OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  // A non-zero offset is set first, so a size query that seeks to the end and forgets to return
  // would show up in the offset check below.
  EXPECT_EQ(os_file_seek(f, 100, 0), 100);
  EXPECT_EQ(os_file_size(f), 12345);
  EXPECT_EQ(f->ops->offset(f->handle), 100);
  os_file_close(f);
}

// A process whose /proc environ file holds `bytes` bytes: the system reports
// size 0 for it and no seekable end, so the size comes from the probe.
pid_t spawn_with_environment(size_t bytes) {
  // The name and equals sign take 2 bytes and the terminator 1, so `bytes` must be at least 3. For
  // 100 bytes the value is 97 letters: 2 + 97 + 1 = 100.
  std::string var = "V=" + std::string(bytes - 3, 'e');  // plus its NUL
  char* envp[] = {var.data(), nullptr};
  char arg0[] = "sleep";
  // Thirty seconds keeps the process, and with it its environ file, alive while the test probes
  // it; the test kills it afterwards.
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, so any non-zero result is a
  // failure, reported to the caller as -1.
  if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp) != 0) return -1;
  return pid;
}

TEST_F(OsFileTest, SizeProbeOfFilesWithoutReportedSize) {
  // Sizes below, at and between block boundaries. Expected results, rounded down to 4096: 100
  // gives 0, 4096 gives 4096, 20000 gives 16384, 12288 gives 12288 and 70001 gives 69632.
  const size_t sizes[] = {100, 4096, 20000, 3 * 4096, 70001};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const pid_t pid = spawn_with_environment(n);
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid) + "/environ";
    // The child execs asynchronously; wait until its environ is complete.
    std::string content;
    // Waits at most 200 times 10 ms, about two seconds. Before the exec is complete the file may
    // be empty or show another environment, so the exact length is the sign to go on.
    for (int i = 0; i < 200 && content.size() != n; ++i) {
      content = read_file(proc);
      if (content.size() != n) usleep(10000);
    }
    ASSERT_EQ(content.size(), n);
    os_file* f = os_file_open(proc.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    struct stat st {};
    // Confirms the precondition of the test: a reported size of 0 is what makes the size call fall
    // back to probing.
    ASSERT_EQ(fstat(fd_of(f), &st), 0);
    ASSERT_EQ(st.st_size, 0);
    EXPECT_EQ(os_file_seek(f, 7, 0), 7);
    // The probe counts whole 4096-byte blocks only.
    EXPECT_EQ(os_file_size(f), static_cast<int64_t>(n / 4096 * 4096));
    EXPECT_EQ(f->ops->offset(f->handle), 7);
    os_file_close(f);
    // The sleeper would outlive the test otherwise; waitpid then reaps it so that no zombie is
    // left for each size tried.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(OsFileTest, SizeProbeEndsOnEndlessDevice) {
  // The raw path misses the special table, so the local driver opens the
  // character device, which reads full blocks at every offset.
  os_file* f = os_file_open("/dev//zero", OS_FILE_RDONLY | OS_FILE_RAW_PATH);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "file");
  // No offset of this device gives a short read, so the probe needs an upper bound of its own to
  // finish. The test asks just that it ends with a very large result, at least 2^59.
  EXPECT_GE(os_file_size(f), int64_t{1} << 59);
  os_file_close(f);
}

// Runs a command and gives its first output line ("" on failure).
std::string command_line(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  const bool got = fgets(buf, sizeof buf, p) != nullptr;
  // pclose waits for the command and gives its exit status. It comes before the check on `got` so
  // that the child is reaped whether or not a line was read.
  const int rc = pclose(p);
  if (!got || rc != 0) return "";
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST_F(OsFileTest, SizeOfBlockDevice) {
  const std::string image = path("disk.img");
  write_file(image, "");
  // Extends the empty file to 3 << 20 = 3145728 bytes without writing data; the loop device then
  // takes its size from it.
  ASSERT_EQ(truncate(image.c_str(), 3 << 20), 0);
  // Attaches the image to the first free loop device and prints the device name. Without the tool,
  // the privilege or a free device the result is empty and the test is skipped.
  const std::string dev = command_line("losetup -f --show " + image + " 2>/dev/null");
  if (dev.empty()) GTEST_SKIP() << "no loop devices here";
  os_file* f = os_file_open(dev.c_str(), OS_FILE_RDONLY);
  // A non-fatal check, because a fatal one would return here and leave the loop device attached;
  // the detach at the end has to run even if the open failed.
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    EXPECT_EQ(os_file_size(f), 3 << 20);
    os_file_close(f);
  }
  EXPECT_EQ(system(("losetup -d " + dev).c_str()), 0);
}

TEST_F(OsFileTest, ControlCodes) {
  write_file(path("f"), "0123456789");
  os_file* f = os_file_open(path("f").c_str(), OS_FILE_RDWR);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(os_file_ioctl(f, OS_FILE_CAN_SPARSE, nullptr, 0));

  // The arguments are data, offset, length. Writing 3 bytes at 8 into a 10-byte file replaces "89"
  // and extends the file by one byte, to 11.
  EXPECT_TRUE(os_file_write_range(f, "ABC", 8, 3));
  EXPECT_EQ(read_file(path("f")), "01234567ABC");

  // The values are access seconds and nanoseconds, modification seconds and nanoseconds, then the
  // switch that enables the access time.
  EXPECT_TRUE(os_file_set_times(f, {1000000000, 123456789, 1200000000, 987654321, 1}));
  struct stat st {};
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // Access switch 0 leaves the access time; modification seconds 0 leave
  // the modification time.
  EXPECT_TRUE(os_file_set_times(f, {5, 5, 1300000000, 7, 0}));
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_TRUE(os_file_set_times(f, {1100000000, 0, 0, 0, 1}));
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);

  EXPECT_TRUE(os_file_set_mode(f, 0600));
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Changing the owner to another user needs root privilege, so this test expects to run with it.
  EXPECT_TRUE(os_file_set_owner(f, 65534, 65534));
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  // Two kinds of refusal are told apart by errno: code 14 sets EPERM, code 7 must not. Clearing
  // errno first keeps an earlier EPERM from being mistaken for code 7's own.
  errno = 0;
  EXPECT_FALSE(os_file_ioctl(f, 7, nullptr, 0));
  EXPECT_NE(errno, EPERM);
  EXPECT_FALSE(os_file_ioctl(f, 14, nullptr, 0));
  EXPECT_EQ(errno, EPERM);
  // A code that needs an argument is refused when the argument is null, and a null file is refused
  // for any-argument codes such as the sparse query too.
  EXPECT_FALSE(os_file_ioctl(f, OS_FILE_SET_MODE, nullptr, 0));
  EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_CAN_SPARSE, nullptr, 0));
  os_file_close(f);
}

TEST_F(OsFileTest, VectorForms) {
  os_file* f = os_file_open(path("v").c_str(), OS_FILE_RDWR | OS_FILE_CREATE);
  ASSERT_NE(f, nullptr);
  char a[] = "abc", b[] = "defg";
  struct iovec out[2] = {{a, 3}, {b, 4}};
  EXPECT_EQ(f->ops->writv(f->handle, out, 2), 7);
  // The positioned form writes a second copy at 20, leaving a hole from 7 to 19, and must not move
  // the file offset, which stays at the 7 bytes written before.
  EXPECT_EQ(f->ops->pwritv(f->handle, out, 2, 20), 7);
  EXPECT_EQ(f->ops->offset(f->handle), 7);
  char x[4] = {}, y[4] = {};
  struct iovec in[2] = {{x, 3}, {y, 3}};
  // Starting at 21 skips the "a" of the copy at 20, so the 3 + 3 bytes split into "bcd" and "efg".
  // Each buffer has a fourth, zero byte as terminator.
  EXPECT_EQ(f->ops->preadv(f->handle, in, 2, 21), 6);
  EXPECT_STREQ(x, "bcd");
  EXPECT_STREQ(y, "efg");
  EXPECT_EQ(f->ops->offset(f->handle), 7);
  // Offset 1 in the first copy matches offset 21 in the second, so the sequential read must give
  // the same two pieces.
  EXPECT_EQ(os_file_seek(f, 1, 0), 1);
  EXPECT_EQ(f->ops->readv(f->handle, in, 2), 6);
  EXPECT_STREQ(x, "bcd");
  EXPECT_STREQ(y, "efg");
  os_file_close(f);
}

TEST_F(OsFileTest, WholeFileHelpers) {
  std::string big;
  // Builds 20 + 270 + 3600 + 10000 = 13890 bytes, which is not a multiple of 4096, so a helper
  // that kept whole blocks alone would lose the tail.
  for (int i = 0; i < 3000; ++i) big += std::to_string(i) + '\n';
  write_file(path("big"), big);
  std::optional<std::string> text = os_file_read_text(path("big").c_str());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  // The text has no zero byte inside, so an equal strlen shows that the string ends right after
  // the last byte read.
  EXPECT_EQ(std::strlen(text->c_str()), big.size());

  // The opposite case to the text above: exactly two blocks of 4096, with no short last block to
  // mark the end.
  write_file(path("blocks"), std::string(8192, 'b'));
  int64_t len = -1;
  std::optional<std::string> all = os_file_read_all(path("blocks").c_str(), &len);
  ASSERT_TRUE(all);
  EXPECT_EQ(len, 8192);
  EXPECT_EQ(*all, std::string(8192, 'b'));

  write_file(path("empty"), "");
  // An empty file is a success with length 0 and an engaged result; a missing file gives an empty
  // optional. Callers must test the optional, not the length.
  all = os_file_read_all(path("empty").c_str(), &len);
  ASSERT_TRUE(all);
  EXPECT_EQ(len, 0);
  EXPECT_FALSE(os_file_read_text(path("missing").c_str()));
  EXPECT_FALSE(os_file_read_all(path("missing").c_str(), &len));

  // Three answers, not a boolean: 1 for a regular file, 0 for something else that exists, here a
  // directory, and -1 for a missing path. Used directly as a condition, -1 would count as true.
  EXPECT_EQ(os_path_is_file(dir_.c_str()), 0);
  EXPECT_EQ(os_path_is_file(path("big").c_str()), 1);
  EXPECT_EQ(os_path_is_file(path("missing").c_str()), -1);
}

// A driver that keeps its file in memory, to show the table plugs in.
struct mem_file {
  std::string data;
  // When set, mem_exit reports failure, which lets the test drive the error path of os_file_close.
  bool fail_exit = false;
};
mem_file g_mem;

// Any non-zero value will do as a handle, since 0 means the open failed; the address of the global
// serves. The other functions ignore the handle and use g_mem directly, so there is one such file
// at a time.
os_file_handle_t mem_init(const char*, uint32_t) { return reinterpret_cast<os_file_handle_t>(&g_mem); }
bool mem_exit(os_file_handle_t) {
  // Set on success as well, so closing has to judge by the returned value and not by errno.
  errno = EIO;
  return !g_mem.fail_exit;
}
int64_t mem_pread(os_file_handle_t, void* buf, int64_t len, int64_t off) {
  if (off >= static_cast<int64_t>(g_mem.data.size())) return 0;
  // Clips the read at the end of the data: "remote bytes" has 12 bytes, so 6 asked for at offset 7
  // gives min(6, 12 - 7) = 5. The check above keeps the difference positive.
  const auto n = std::min<int64_t>(len, static_cast<int64_t>(g_mem.data.size()) - off);
  std::memcpy(buf, g_mem.data.data() + off, static_cast<size_t>(n));
  return n;
}
int64_t bad_size(os_file_handle_t) { return -1; }
bool can_sparse(os_file_handle_t, int code, void*, int64_t) { return code == OS_FILE_CAN_SPARSE; }
os_file_handle_t failing_init(const char*, uint32_t) {
  // A driver reports a failed open by returning 0 with the reason in errno, which must reach the
  // caller of the open untouched.
  errno = EACCES;
  return 0;
}

TEST_F(OsFileTest, DriverTablePlugsInAndEmptySlotsAreChecked) {
  // Value-initialised, so every slot not filled below is null; those nulls are what the table of
  // checks relies on.
  os_file_ops ops{};
  ops.name = "mem";
  ops.init = mem_init;
  ops.exit = mem_exit;
  ops.pread = mem_pread;
  g_mem = {"remote bytes", false};
  os_file* f = os_file_open_ops(&ops, "any/path", OS_FILE_RDONLY);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(os_file_path(f), "any/path");
  char buf[8] = {};
  EXPECT_EQ(os_file_pread(f, buf, 6, 7), 5);
  EXPECT_STREQ(buf, "bytes");

  // The calls run while this array is initialised, before the loop starts. Their messages pile up
  // in g_log, so the log must not be cleared until the loop has searched it for each slot.
  const struct {
    const char* slot;
    bool failed;
  } checks[] = {
      {"read", os_file_read(f, buf, 1) == -1},
      {"writ", os_file_write(f, buf, 1) == -1},
      {"pwrit", os_file_pwrit(f, buf, 1, 0) == -1},
      {"seek", os_file_seek(f, 0, 0) == -1},
      {"size", os_file_size(f) == -1},
      {"sync", !os_file_fsync(f)},
      {"truncate", !os_file_ftruncate(f, 0)},
      {"ioctl", !os_file_ioctl(f, OS_FILE_CAN_SPARSE, nullptr, 0)},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.slot);
    EXPECT_TRUE(c.failed);
    EXPECT_NE(g_log.find(std::string("expr[ctx->ops->") + c.slot + "]: chk_assert failed\n"), std::string::npos);
  }
  g_log.clear();
  g_mem.fail_exit = true;
  // A failing driver exit makes the close return false and log the stored path.
  EXPECT_FALSE(os_file_close(f));
  EXPECT_NE(g_log.find("close [any/path] error: "), std::string::npos) << g_log;

  // A sparse open needs the size; a driver that cannot give it fails the open.
  ops.ioctl = can_sparse;
  ops.size = bad_size;
  g_mem.fail_exit = false;
  // The driver claims sparse support but its size call fails. That is fatal for a write open,
  // while the read-only open below succeeds with the sparse mode simply left off.
  EXPECT_EQ(os_file_open_ops(&ops, "p", OS_FILE_WRONLY | OS_FILE_SPARSE), nullptr);
  f = os_file_open_ops(&ops, "p", OS_FILE_RDONLY | OS_FILE_SPARSE);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->sparse);
  EXPECT_TRUE(os_file_close(f));

  ops.init = failing_init;
  errno = 0;
  EXPECT_EQ(os_file_open_ops(&ops, "p", OS_FILE_RDONLY), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(OsFileTest, NullArgumentsAreRefused) {
  // The log is cleared once and then collects all the messages; each search looks for a different
  // expression, so earlier lines cannot satisfy a later check.
  g_log.clear();
  EXPECT_EQ(os_file_open(nullptr, OS_FILE_RDONLY), nullptr);
  EXPECT_NE(g_log.find("expr[path]: chk_assert failed\n"), std::string::npos);
  EXPECT_FALSE(os_file_close(nullptr));
  EXPECT_NE(g_log.find("expr[file]: chk_assert failed\n"), std::string::npos);
  char buf[1];
  EXPECT_EQ(os_file_read(nullptr, buf, 1), -1);
  EXPECT_NE(g_log.find("expr[file && buf]"), std::string::npos);
  EXPECT_EQ(os_file_write(nullptr, buf, 1), -1);
  EXPECT_NE(g_log.find("expr[file && data]"), std::string::npos);
  // Zero is the "no handle" value, the same one a driver returns for a failed open.
  EXPECT_EQ(os_file_handle(nullptr), 0u);
}

}  // namespace
