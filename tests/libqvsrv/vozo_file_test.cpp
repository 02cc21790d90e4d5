// The daemon's file commands with raw requests: nothing outside the served
// root is read, written or created whatever name or link a client uses;
// lengths, descriptors and counts from the client are checked; and the
// plain behaviour of the commands the client library does not cover.
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/temp_dir.h"
#include "e2e/vozo_util.h"
#include "libpal/os/tmp_file.h"
#include "libqvsd/vozo_cmd.h"

namespace {

namespace fs = std::filesystem;
using e2e::Answer;
using e2e::Client;
using e2e::Vozo;

constexpr int64_t kRead = 0x281081;      // engine read flags (composite path)
constexpr int64_t kWrite = 0x2e002a;     // create and truncate (composite path)
constexpr int64_t kWriteKeep = 0x2e000c;
constexpr int64_t kPlainRead = 0x1;
constexpr int64_t kPlainWrite = 0x2a;    // write, create, truncate
constexpr int64_t kInplace = 0x400000;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a directory, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class VozoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    base = top.path();
    root = base + "/root";
    fs::create_directories(root + "/dir");
    fs::create_directories(base + "/outside");
    top.write("root/dir/file.txt", "inside data", 0644);
    top.write("outside/secret", "do not serve", 0644);
    fs::create_symlink(base + "/outside/secret", root + "/abslink");
    fs::create_symlink("../outside/secret", root + "/rellink");
    fs::create_symlink("../outside", root + "/uplink");
    fs::create_symlink("dir/file.txt", root + "/inlink");
    v = std::make_unique<Vozo>(std::vector<std::string>{"root=" + root, "anonymous=1"});
    c = login();
  }

  std::unique_ptr<Client> login() {
    auto cl = std::make_unique<Client>(v->port());
    // Each request goes out in two writes: no waiting for delayed ACKs.
    int one = 1;
    setsockopt(cl->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    EXPECT_EQ(cl->login1(":", "").status, VOZO_OK);
    return cl;
  }

  // The new descriptor, or the server's (negative) error code.
  int64_t open(Client& cl, const std::string& path, int64_t mode) {
    Answer a = cl.call(
        VOZO_CMD_OPEN,
        [&](blob_buf& b) {
          b.add_string("path", path);
          b.add_i64("mode", mode);
        },
        {{"fd", BLOB_ATTR_INT64}});
    if (a.status == VOZO_OK) return blobmsg_get_i64(a.tb[0]);
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_LT(a.eno, 0);
    return a.eno;
  }

  // An open naming the partial temporary `part`: the descriptor, or the
  // server's (negative) error code.
  int64_t open_partial(Client& cl, const std::string& path, int64_t mode, const std::string& part) {
    Answer a = cl.call(
        VOZO_CMD_OPEN,
        [&](blob_buf& b) {
          b.add_string("path", path);
          b.add_i64("mode", mode);
          b.add_string("part", part);
        },
        {{"fd", BLOB_ATTR_INT64}});
    if (a.status == VOZO_OK) return blobmsg_get_i64(a.tb[0]);
    EXPECT_EQ(a.status, VOZO_SRV_ERR);
    EXPECT_LT(a.eno, 0);
    return a.eno;
  }

  Answer read(Client& cl, int64_t fd, int32_t len, int64_t off = -1) {
    return cl.call(
        off < 0 ? VOZO_CMD_READ : VOZO_CMD_PREAD,
        [&](blob_buf& b) {
          b.add_i64("fd", fd);
          b.add_i32("len", len);
          if (off >= 0) b.add_i64("offset", off);
        },
        {{"len", BLOB_ATTR_INT32}, {"flags", BLOB_ATTR_INT32}, {"data", BLOB_ATTR_BINARY}});
  }

  // A write with the codec "none" (the session's default): the packed
  // bytes are the plain ones; `len` claims another plain length.
  Answer write(Client& cl, int64_t fd, const std::string& data, int64_t off = -1,
               std::optional<int32_t> len = std::nullopt) {
    return cl.call(
        off < 0 ? VOZO_CMD_WRITE : VOZO_CMD_PWRITE,
        [&](blob_buf& b) {
          b.add_i64("fd", fd);
          b.add_i32("flags", 0);
          b.add_i32("len", len.value_or(static_cast<int32_t>(data.size())));
          if (off >= 0) b.add_i64("offset", off);
          b.add_binary("data", data.data(), data.size());
        },
        {{"len", BLOB_ATTR_INT32}});
  }

  Answer fd_cmd(Client& cl, int cmd, int64_t fd) {
    return cl.call(cmd, [&](blob_buf& b) { b.add_i64("fd", fd); });
  }

  // A text command of the file-ioctl transport on an open file.
  Answer file_text(Client& cl, int64_t fd, int code, const std::string& text) {
    return cl.call(VOZO_CMD_IOCTL, [&](blob_buf& b) {
      b.add_i64("fd", fd);
      b.add_i32("cmd", code);
      b.add_i32("len", static_cast<int32_t>(text.size() + 1));
      b.add_binary("data", text.c_str(), text.size() + 1);
    });
  }

  std::string data_of(const Answer& a) {
    return std::string(reinterpret_cast<const char*>(blobmsg_data(a.tb[2])), blobmsg_data_len(a.tb[2]));
  }

  void expect_outside_untouched() {
    EXPECT_EQ(slurp(base + "/outside/secret"), "do not serve");
    EXPECT_EQ(names(base + "/outside"), std::vector<std::string>{"secret"});
    EXPECT_EQ(names(base), (std::vector<std::string>{"outside", "root"}));
  }

  temp_dir top;
  std::string base, root;
  std::unique_ptr<Vozo> v;
  std::unique_ptr<Client> c;
};

TEST_F(VozoFile, NoNameOrLinkReachesOutsideTheRoot) {
  struct Case {
    const char* path;
    int64_t mode;
  } cases[] = {
      {"../outside/secret", kPlainRead},
      {"dir/../../outside/secret", kPlainRead},
      {"/../outside/secret", kPlainRead},
      {"abslink", kPlainRead},
      {"rellink", kPlainRead},
      {"uplink/secret", kPlainRead},
      {"abslink\\0\\0", kRead},
      {"uplink/secret\\0\\0", kRead},
      {"abslink\\0X\\0a\\0\\0", kRead},
      {"uplink/secret\\0X\\0a\\0\\0", kWrite},
      {"../outside/secret", kPlainWrite},
      {"rellink\\0\\0", kWriteKeep},
      {"rellink\\0\\0", kWriteKeep | kInplace},
      {"uplink/secret", kPlainWrite},
      {"uplink/new", kPlainWrite},
      {"uplink/new", kPlainWrite | kInplace},
      {"uplink/sub/new", kPlainWrite | kInplace},
      {"../outside/new\\0\\0", kWrite},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_LT(open(*c, k.path, k.mode), 0);
  }
  expect_outside_untouched();
  // The links themselves are still there, unchanged.
  EXPECT_EQ(fs::read_symlink(root + "/abslink"), base + "/outside/secret");
  EXPECT_EQ(fs::read_symlink(root + "/rellink"), "../outside/secret");
  // New content written in place replaces the link itself, inside the root.
  EXPECT_GE(open(*c, "abslink", kPlainWrite | kInplace), 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + "/abslink")));
  expect_outside_untouched();
  // The write small file command is confined too.
  Answer a = c->call(VOZO_CMD_WRITE_SMALL, [](blob_buf& b) {
    b.add_string("path", "uplink");
    b.add_string("name", "new");
    b.add_i32("flags", 0);
    b.add_i32("len", 1);
    b.add_binary("data", "x", 1);
  });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  // New content for a link's name replaces the link itself (a temporary
  // renamed over the name), never what it points to.
  EXPECT_GE(open(*c, "abslink", kPlainWrite), 0);
  a = c->call(VOZO_CMD_WRITE_SMALL, [](blob_buf& b) {
    b.add_string("path", "");
    b.add_string("name", "abslink");
    b.add_i32("flags", 0);
    b.add_i32("len", 1);
    b.add_binary("data", "x", 1);
  });
  EXPECT_EQ(a.status, VOZO_OK);
  EXPECT_FALSE(fs::is_symlink(root + "/abslink"));
  EXPECT_EQ(slurp(root + "/abslink"), "x");
  expect_outside_untouched();
}

TEST_F(VozoFile, AbsoluteNamesAndLinksInsideStayInside) {
  int64_t fd = open(*c, "/dir/file.txt", kPlainRead);
  ASSERT_GT(fd, 0);
  Answer a = read(*c, fd, 100);
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  EXPECT_EQ(data_of(a), "inside data");
  EXPECT_LT(open(*c, "/etc/passwd", kPlainRead), 0);
  // A final link is never followed, even one that stays inside.
  EXPECT_LT(open(*c, "inlink", kPlainRead), 0);
  // A link in the middle that stays inside is fine.
  fs::create_symlink("dir", root + "/dirlink");
  EXPECT_GT(open(*c, "dirlink/file.txt", kPlainRead), 0);
}

TEST_F(VozoFile, LengthsFromTheClientAreChecked) {
  int64_t fd = open(*c, "dir/file.txt\\0\\0", kWriteKeep);
  ASSERT_GT(fd, 0);
  for (int32_t len : {3 << 20, -1, INT32_MAX}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(read(*c, fd, len).status, VOZO_SRV_ERR);
    EXPECT_EQ(read(*c, fd, len, 0).status, VOZO_SRV_ERR);
    EXPECT_EQ(write(*c, fd, "abc", -1, len).status, VOZO_SRV_ERR);
  }
  // A plain length that the data does not unpack to.
  EXPECT_EQ(write(*c, fd, "abc", 0, 10).status, VOZO_SRV_ERR);
  EXPECT_EQ(write(*c, fd, "abcdef", 0, 3).status, VOZO_SRV_ERR);
  // Offsets that would overflow or are negative.
  EXPECT_EQ(write(*c, fd, "abc", INT64_MAX - 1).status, VOZO_SRV_ERR);
  Answer past = read(*c, fd, 10, int64_t{1} << 40);
  ASSERT_EQ(past.status, VOZO_OK);
  EXPECT_EQ(blobmsg_get_i32(past.tb[0]), 0);
  read(*c, fd, 10, INT64_MAX);  // whatever the answer, the session goes on
  Answer a = c->call(VOZO_CMD_SEEK, [&](blob_buf& b) {
    b.add_i64("fd", fd);
    b.add_i64("offset", -5);
    b.add_i64("mode", SEEK_SET);
  });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  a = c->call(VOZO_CMD_SET_SIZE, [&](blob_buf& b) {
    b.add_i64("fd", fd);
    b.add_i64("len", -1);
  });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  // A missing attribute, and one of the wrong type.
  EXPECT_EQ(c->call(VOZO_CMD_READ, [&](blob_buf& b) {
               b.add_i64("fd", fd);
               b.add_i16("len", 10);
             }).status,
            VOZO_SRV_ERR);
  EXPECT_EQ(c->call(VOZO_CMD_READ, [&](blob_buf& b) { b.add_i64("fd", fd); }).status, VOZO_SRV_ERR);
  // The session still works and the file is as it was.
  a = read(*c, fd, 100, 0);
  ASSERT_EQ(a.status, VOZO_OK);
  EXPECT_EQ(data_of(a), "inside data");
  EXPECT_EQ(slurp(root + "/dir/file.txt"), "inside data");
}

TEST_F(VozoFile, MalformedFrameMidWriteEndsTheSessionAndDropsTheTemporary) {
  int64_t fd = open(*c, "dir/file.txt\\0\\0", kWrite);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, "new content").status, VOZO_OK);
  EXPECT_EQ(names(root + "/dir").size(), 2u);  // the file and its temporary
  // A write whose "data" attribute claims more bytes than the body holds.
  blob_buf b;
  b.add_i64("fd", fd);
  b.add_i32("flags", 0);
  b.add_i32("len", 4);
  b.add_binary("data", "abcd", 4);
  std::string body(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(b.len()));
  const size_t head = body.find("data") - 6;
  body[head + 2] = static_cast<char>(body[head + 2] + 1);  // +256 bytes of length
  c->send_raw(e2e::raw_frame(VOZO_CMD_WRITE, body));
  EXPECT_TRUE(c->closed_within(3000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (names(root + "/dir").size() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(names(root + "/dir"), std::vector<std::string>{"file.txt"});
  EXPECT_EQ(slurp(root + "/dir/file.txt"), "inside data");
}

TEST_F(VozoFile, UnknownDescriptorsAndThoseOfOtherSessionsFindNothing) {
  int64_t fd = open(*c, "dir/file.txt", kPlainRead);
  ASSERT_GT(fd, 0);
  auto other = login();
  for (int64_t bad : {fd, int64_t{0}, int64_t{-1}, int64_t{999}, INT64_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read(*other, bad, 10).status, VOZO_SRV_ERR);
    EXPECT_EQ(write(*other, bad, "x").status, VOZO_SRV_ERR);
    EXPECT_EQ(fd_cmd(*other, VOZO_CMD_FSTAT_NS, bad).status, VOZO_SRV_ERR);
    EXPECT_EQ(fd_cmd(*other, VOZO_CMD_CLOSE, bad).status, VOZO_SRV_ERR);
    EXPECT_EQ(file_text(*other, bad, VOZO_CODE_CLOSE_META, "2\t1a4\t0\t0\t0\t0\t0\t0").status, VOZO_SRV_ERR);
  }
  // The owner's descriptor still works; once closed it is gone.
  EXPECT_EQ(read(*c, fd, 6).status, VOZO_OK);
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_CLOSE, fd).status, VOZO_OK);
  EXPECT_EQ(read(*c, fd, 6).status, VOZO_SRV_ERR);
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_CLOSE, fd).status, VOZO_SRV_ERR);
}

TEST_F(VozoFile, OpenFilesPerSessionAreBounded) {
  std::vector<int64_t> fds;
  for (int i = 0; i < 256; ++i) {
    int64_t fd = open(*c, "dir/file.txt", kPlainRead);
    ASSERT_GT(fd, 0) << i;
    fds.push_back(fd);
  }
  Answer a = c->call(VOZO_CMD_OPEN, [](blob_buf& b) {
    b.add_string("path", "dir/file.txt");
    b.add_i64("mode", kPlainRead);
  });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  EXPECT_EQ(a.estr, "too many open files");
  // Another session has its own allowance; a close makes room again.
  auto other = login();
  EXPECT_GT(open(*other, "dir/file.txt", kPlainRead), 0);
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_CLOSE, fds.back()).status, VOZO_OK);
  EXPECT_GT(open(*c, "dir/file.txt", kPlainRead), 0);
}

TEST_F(VozoFile, ReadOnlyOpensRefuseChangesAndSpecialFilesAreNotServed) {
  int64_t fd = open(*c, "dir/file.txt", kPlainRead);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(write(*c, fd, "x", 0).status, VOZO_SRV_ERR);
  Answer a = c->call(VOZO_CMD_SET_SIZE, [&](blob_buf& b) {
    b.add_i64("fd", fd);
    b.add_i64("len", 0);
  });
  EXPECT_EQ(a.status, VOZO_SRV_ERR);
  EXPECT_EQ(slurp(root + "/dir/file.txt"), "inside data");
  // A FIFO would block the session: refused at once; so is a directory.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  EXPECT_LT(open(*c, "fifo", kPlainRead), 0);
  EXPECT_LT(open(*c, "dir", kPlainRead), 0);
  EXPECT_LT(open(*c, "dir\\0\\0", kWrite), 0);
  EXPECT_LT(open(*c, "", kPlainRead), 0);
}

TEST_F(VozoFile, CloseWithMetadataCommitsPlainCloseDiscards) {
  int64_t fd = open(*c, "dir/new.bin\\0\\0", kWrite);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, "fresh").status, VOZO_OK);
  EXPECT_FALSE(fs::exists(root + "/dir/new.bin"));
  // A malformed metadata text is refused and the file stays open.
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_CLOSE_META, "2\tzz").status, VOZO_SRV_ERR);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_READ_TIMEOUT, "14000").status, VOZO_OK);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_WRITE_TIMEOUT, "8000").status, VOZO_OK);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_WRITE_TIMEOUT, "-3").status, VOZO_SRV_ERR);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_SET_FMETA, "2\t1a0\t0\t0\t5f5e1000\t5f5e1000\t0\t0").status, VOZO_OK);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_CLOSE_META, "2\t180\t0\t0\t5f5e1000\t5f5e1000\t0\t0").status, VOZO_OK);
  EXPECT_EQ(slurp(root + "/dir/new.bin"), "fresh");
  struct stat sb;
  ASSERT_EQ(stat((root + "/dir/new.bin").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(sb.st_mtim.tv_sec, 0x5f5e1000);
  // Plain close: the new content never appears.
  fd = open(*c, "dir/new.bin\\0\\0", kWrite);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, "dropped").status, VOZO_OK);
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_CLOSE, fd).status, VOZO_OK);
  EXPECT_EQ(slurp(root + "/dir/new.bin"), "fresh");
  EXPECT_EQ(names(root + "/dir"), (std::vector<std::string>{"file.txt", "new.bin"}));
  // An open without create of a missing file fails; with create, missing
  // directories on the way are made (beneath the root).
  EXPECT_LT(open(*c, "dir/missing", 0x2), 0);
  fd = open(*c, "a/b/c\\0\\0", kWrite);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, "deep").status, VOZO_OK);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_CLOSE_META, "2\t1a4\t0\t0\t0\t0\t0\t0").status, VOZO_OK);
  EXPECT_EQ(slurp(root + "/a/b/c"), "deep");
}

// A write into a partial temporary: only a name of that form and of that
// target is taken; the partial stays after a plain close and after the
// session ends, the next open naming it resumes its content, and only the
// close with metadata puts it in place.
TEST_F(VozoFile, APartialStaysUntilItsCommitAndIsResumed) {
  const std::string part = os_tmp_partial_name("big.bin", "1:2.3");
  for (const std::string& bad : {std::string("../big.bin"), std::string("dir/") + part,
                                 os_tmp_partial_name("other.bin", "1:2.3"), std::string(".zidi-0123456789ab.tmp")}) {
    SCOPED_TRACE(bad);
    EXPECT_LT(open_partial(*c, "dir/big.bin\\0\\0", kWrite, bad), 0);
  }
  EXPECT_LT(open_partial(*c, "dir/big.bin\\0\\0", kRead, part), 0) << "a partial is a write's";
  EXPECT_EQ(names(root + "/dir"), std::vector<std::string>{"file.txt"});

  int64_t fd = open_partial(*c, "dir/big.bin\\0\\0", kWrite, part);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, "half", 0).status, VOZO_OK);
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_CLOSE, fd).status, VOZO_OK);
  EXPECT_EQ(names(root + "/dir"), (std::vector<std::string>{part, "file.txt"}));
  EXPECT_EQ(slurp(root + "/dir/" + part), "half");

  // A session that ends mid-file leaves it too.
  {
    auto other = login();
    fd = open_partial(*other, "dir/big.bin\\0\\0", kWrite, part);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(write(*other, fd, " and", 4).status, VOZO_OK);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (slurp(root + "/dir/" + part) != "half and" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session's end has released it
  EXPECT_EQ(names(root + "/dir"), (std::vector<std::string>{part, "file.txt"}));

  fd = open_partial(*c, "dir/big.bin\\0\\0", kWrite, part);
  ASSERT_GT(fd, 0);
  Answer got = read(*c, fd, 64, 0);
  ASSERT_EQ(got.status, VOZO_OK);
  EXPECT_EQ(data_of(got), "half and") << "the partial's content is resumed";
  ASSERT_EQ(write(*c, fd, " the rest", 8).status, VOZO_OK);
  EXPECT_EQ(file_text(*c, fd, VOZO_CODE_CLOSE_META, "2\t1a4\t0\t0\t0\t0\t0\t0").status, VOZO_OK);
  EXPECT_EQ(slurp(root + "/dir/big.bin"), "half and the rest");
  EXPECT_EQ(names(root + "/dir"), (std::vector<std::string>{"big.bin", "file.txt"}));
}

TEST_F(VozoFile, RangeOperationsFlushAndInformation) {
  int64_t fd = open(*c, "dir/r.bin", kPlainWrite | 0x4 | kInplace);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(write(*c, fd, std::string(16384, 'x')).status, VOZO_OK);
  Answer a = c->call(VOZO_CMD_RANGE_OP, [&](blob_buf& b) {
    b.add_i64("fd", fd);
    b.add_i32("type", 0);
    b.add_i64("offset", 4096);
    b.add_i64("len", 4096);
  });
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  std::string data = slurp(root + "/dir/r.bin");
  ASSERT_EQ(data.size(), 16384u);
  EXPECT_EQ(data.substr(4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(data.substr(8192), std::string(8192, 'x'));
  for (auto [type, off, len] : {std::tuple{7, 0L, 10L}, {0, -1L, 10L}, {0, 0L, 0L}, {1, INT64_MAX, 10L}}) {
    a = c->call(VOZO_CMD_RANGE_OP, [&](blob_buf& b) {
      b.add_i64("fd", fd);
      b.add_i32("type", type);
      b.add_i64("offset", off);
      b.add_i64("len", len);
    });
    EXPECT_EQ(a.status, VOZO_SRV_ERR) << type << " " << off << " " << len;
  }
  EXPECT_EQ(fd_cmd(*c, VOZO_CMD_FD_OP, fd).status, VOZO_OK);
  a = c->call(VOZO_CMD_FILE_INFO, [&](blob_buf& b) { b.add_i64("fd", fd); },
              {{"type", BLOB_ATTR_INT32}, {"len", BLOB_ATTR_INT64}, {"offset", BLOB_ATTR_INT64},
               {"sector_bytes", BLOB_ATTR_INT32}, {"info", BLOB_ATTR_STRING}});
  ASSERT_EQ(a.status, VOZO_OK);
  EXPECT_EQ(blobmsg_get_i64(a.tb[1]), 16384);
  EXPECT_EQ(blobmsg_get_i64(a.tb[2]), 16384);
}

TEST_F(VozoFile, OtherOpenVariants) {
  // open2: flags and the permission bits of a new file.
  Answer a = c->call(
      VOZO_CMD_OPEN2,
      [](blob_buf& b) {
        b.add_string("path", "dir/o2");
        b.add_i32("flag", static_cast<int32_t>(kPlainWrite | kInplace));
        b.add_i32("mode", 0600);
      },
      {{"fd", BLOB_ATTR_INT64}});
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  EXPECT_EQ(fs::status(root + "/dir/o2").permissions(), fs::perms(0600));
  // wopen: a "create new" of an existing file fails; "open existing" reads.
  auto wopen = [&](const char* path, int32_t access, int32_t disp) {
    return c->call(
        VOZO_CMD_WOPEN,
        [&](blob_buf& b) {
          b.add_string("path", path);
          b.add_i32("desire_access", access);
          b.add_i32("share_mode", 0);
          b.add_string("sec_attrib", "");
          b.add_i32("creat_disp", disp);
          b.add_i32("flag_attrib", 0);
          b.add_i64("temp_handle", 0);
        },
        {{"fd", BLOB_ATTR_INT64}});
  };
  EXPECT_EQ(wopen("dir/file.txt", 0x40000000, 1).status, VOZO_SRV_ERR);
  a = wopen("dir/file.txt", static_cast<int32_t>(0x80000000u), 3);
  ASSERT_EQ(a.status, VOZO_OK) << a.estr;
  Answer r = read(*c, blobmsg_get_i64(a.tb[0]), 6);
  ASSERT_EQ(r.status, VOZO_OK);
  EXPECT_EQ(data_of(r), "inside");
  EXPECT_EQ(wopen("dir/file.txt", 0, 99).status, VOZO_SRV_ERR);
}

TEST_F(VozoFile, ExtendedAttributeStreamOfADirectory) {
  ASSERT_EQ(setxattr((root + "/dir").c_str(), "user.note", "hello", 5, 0), 0);
  int64_t fd = open(*c, "dir\\0X\\0note\\0\\0", kRead);
  ASSERT_GT(fd, 0);
  Answer a = read(*c, fd, 100);
  ASSERT_EQ(a.status, VOZO_OK);
  EXPECT_EQ(data_of(a), "hello");
  // Unknown stream kinds and empty names are refused.
  EXPECT_LT(open(*c, "dir\\0S\\0x\\0\\0", kRead), 0);
  EXPECT_LT(open(*c, "dir\\0X\\0\\0", kRead), 0);
  EXPECT_LT(open(*c, "\\0\\0", kRead), 0);
}

}  // namespace
