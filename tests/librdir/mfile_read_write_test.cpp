// Batch read lists, directory-create lists and write lists on real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <random>

#include "libpal/err/verr.h"
#include "libpal/os/tmp_file.h"
#include "mfile_test_util.h"

namespace {

// Builds one write-list line. libmfile_write_sprintf leaves off the newline, so it is added here.
// The check is EXPECT because ASSERT can't be used in a function that returns a value.
std::string WriteLine(const std::string& name, const os_stat_attr& a, const std::string& data) {
  std::string line;
  EXPECT_EQ(libmfile_write_sprintf(&line, name, a, data.data(), data.size()), 0);
  return line + "\n";
}

std::string ReadLine(const std::string& name, uint32_t len, std::optional<int64_t> mtime = std::nullopt) {
  std::string line;
  libmfile_read_sprintf(&line, name, len, mtime);
  return line + "\n";
}

}  // namespace

TEST_F(MfileTest, ReadListMissingFileGivesOpenFailedRecordAndGoesOn) {
  Write(dir_ / "a", "alpha");
  Write(dir_ / "c", "gamma-long-content");
  Write(dir_ / "e", "");
  std::string reply = Run(MFILE_READ_FILE_LIST,
                          ReadLine("a", 100) + ReadLine("missing", 10) + ReadLine("c", 5) + ReadLine("e", 9));
  // Exact bytes of the open-failed record: flag word, then the code.
  const int32_t enoent = os_verr_get(ENOENT);
  // Unsigned, so that the shifts below pick out the code's four bytes in the same way whatever its
  // sign.
  const uint32_t u = static_cast<uint32_t>(enoent);
  // Big-endian: the first word is the top bit as failure flag plus 4, the size of the code that
  // follows.
  const std::string failed = {'\x80', 0, 0, 4, static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                              static_cast<char>(u >> 8), static_cast<char>(u)};
  // The explicit length 9 (a 4-byte length plus 5 data bytes) keeps the leading NULs, which would
  // otherwise end the string at once. "\x05" stands apart from "alpha" because the hex escape
  // would take in the "a" as another digit. The empty file adds just four zero bytes.
  EXPECT_EQ(reply, std::string("\0\0\0\x05" "alpha", 9) + failed + std::string("\0\0\0\x05" "gamma", 9) +
                       std::string(4, '\0'));
  auto recs = Records(reply);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].data, "alpha");
  EXPECT_TRUE(recs[1].open_failed);
  EXPECT_EQ(recs[1].err, enoent);
  EXPECT_EQ(recs[2].data, "gamma");  // only the length asked for
  EXPECT_EQ(recs[3].len, 0u);
}

// A directory can be opened for reading and fails at the read itself, so the record carries the
// read-failed flag rather than the open-failed one.
TEST_F(MfileTest, ReadListOfADirectoryGivesReadFailedRecord) {
  fs::create_directory(dir_ / "sub");
  auto recs = Records(Run(MFILE_READ_FILE_LIST, ReadLine("sub", 10)));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].read_failed);
  EXPECT_EQ(recs[0].err, os_verr_get(EISDIR));
}

// A line with the listed time reads the file only while it still has the
// listed size and time; otherwise the reader is told to try again, as for
// a file that changed while it was read. A line without it reads as ever.
TEST_F(MfileTest, ReadListLineWithItsListedTimeReadsOnlyTheListedFile) {
  Write(dir_ / "f", "listed");
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "f").c_str(), ts, 0), 0);
  struct Case {
    const char* what;
    uint32_t len;
    std::optional<int64_t> mtime;
    bool read;
  };
  const Case cases[] = {
      {"as listed", 6, 1500000000, true},
      {"written since", 6, 1499999999, false},
      {"size changed since", 5, 1500000000, false},
      {"no listed time", 5, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto recs = Records(Run(MFILE_READ_FILE_LIST, ReadLine("f", c.len, c.mtime)));
    ASSERT_EQ(recs.size(), 1u);
    if (c.read) {
      EXPECT_EQ(recs[0].data, std::string("listed").substr(0, c.len));
    } else {
      EXPECT_TRUE(recs[0].read_failed);
      EXPECT_EQ(recs[0].err, VERR_TRY_AGAIN);
    }
  }
}

// The malformed line gets no record of its own, and the valid line after it is not read either. A
// missing file, in contrast, gets a record and the list goes on.
TEST_F(MfileTest, ReadListLineWithoutTabEndsTheList) {
  Write(dir_ / "a", "x");
  auto recs = Records(Run(MFILE_READ_FILE_LIST, ReadLine("a", 1) + "no-tab\n" + ReadLine("a", 1)));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, "x");
}

// A record's 4-byte header shares the buffer with its data: with 64 bytes, a length of 60 is the
// largest accepted. Asking for 61 ends the list without a record, so the final request for 1 byte
// goes unanswered.
TEST_F(MfileTest, ReadListLengthAboveTheBufferEndsTheList) {
  opt_.max_mfile_size = 64;
  Open(opt_);
  Write(dir_ / "a", std::string(100, 'z'));
  auto recs = Records(Run(MFILE_READ_FILE_LIST, ReadLine("a", 60) + ReadLine("a", 61) + ReadLine("a", 1)));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, std::string(60, 'z'));
}

TEST_F(MfileTest, WriteThenReadRoundTrip) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  struct File {
    std::string name;
    std::string data;
  };
  std::vector<File> files = {{"plain.txt", "hello\n"},
                             {"with\ttab", "t"},
                             {"new\nline", "b"},
                             {"sub/deep/file", "nested"},
                             {"binary", {}},
                             {"big", {}}};
  // The two files are filled by position, so "binary" and "big" must stay at indexes 4 and 5 of
  // the list above.
  for (int i = 0; i < 256; ++i) files[4].data.push_back(static_cast<char>(i));
  files[5].data.resize(opt_.max_mfile_size - 4);  // the largest file a read list takes
  for (auto& c : files[5].data) c = static_cast<char>(rng());
  std::string list;
  std::string reads;
  std::string want;
  for (const auto& f : files) {
    list += WriteLine(f.name, Attr(OS_TYPE_FILE, 0100600), f.data);
    reads += ReadLine(f.name, opt_.max_mfile_size - 4);
    want += "0\t" + std::to_string(f.data.size()) + "\n";
  }
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, list), want);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Read(dir_ / f.name), f.data);
    struct stat st;
    ASSERT_EQ(lstat((dir_ / f.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 0x5f000000);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The read buffer holds exactly the largest record: 4 header bytes plus max_mfile_size - 4 of
  // data.
  auto recs = Records(Run(MFILE_READ_FILE_LIST, dir_.string(), reads, opt_.max_mfile_size));
  ASSERT_EQ(recs.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(recs[i].data, files[i].data) << files[i].name;
}

TEST_F(MfileTest, WriteCreatesMissingBatchDirectoryAndTruncates) {
  fs::path target = dir_ / "new" / "dir";
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, target.string(), WriteLine("f", Attr(OS_TYPE_FILE, 0100644), "abc")),
            "0\t3\n");
  EXPECT_EQ(Read(target / "f"), "abc");
  // The old content is longer than the new, so a missing truncation would leave a visible tail.
  Write(dir_ / "t", "long old content");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, WriteLine("t", Attr(OS_TYPE_FILE, 0100644), "new")), "0\t3\n");
  EXPECT_EQ(Read(dir_ / "t"), "new");
}

// A write line replaces the file only once its data and metadata are
// complete: a new inode, the old file's user xattrs kept, no temporary
// left beside it. The inplace option rewrites the same inode.
TEST_F(MfileTest, WriteReplacesTheFileOrRewritesItInPlace) {
  for (uint8_t inplace : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(inplace));
    mfile_opt opt = opt_;
    opt.inplace = inplace;
    Open(opt);
    Write(dir_ / "t", "long old content");
    ASSERT_EQ(setxattr((dir_ / "t").c_str(), "user.tag", "kept", 4, 0), 0);
    struct stat before {};
    ASSERT_EQ(lstat((dir_ / "t").c_str(), &before), 0);
    EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, WriteLine("t", Attr(OS_TYPE_FILE, 0100640), "new")), "0\t3\n");
    EXPECT_EQ(Read(dir_ / "t"), "new");
    struct stat after {};
    ASSERT_EQ(lstat((dir_ / "t").c_str(), &after), 0);
    // Checks both ways: the inode must stay the same with inplace set and must differ without it.
    EXPECT_EQ(after.st_ino == before.st_ino, inplace != 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_mtime, 0x5f000000);
    // With a size of 0, getxattr returns the value's length and copies nothing; 4 is the length of
    // "kept".
    EXPECT_EQ(getxattr((dir_ / "t").c_str(), "user.tag", nullptr, 0), 4);
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(os_tmp_name_is(e.path().filename().string())) << e.path();
    }
  }
}

TEST_F(MfileTest, WriteWithoutDataCreatesDirectoryFileOrLink) {
  os_stat_attr link = Attr(OS_TYPE_FILE | OS_TYPE_F_LINK, 0120777);
  // The tab is also the field separator of a write line, so this target survives only if it is
  // escaped and restored.
  link.link = "target\twith tab";
  std::string list = WriteLine("d", Attr(OS_TYPE_DIR, 040750), "") + WriteLine("empty", Attr(OS_TYPE_FILE, 0100640), "") +
                     WriteLine("l", link, "");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, list), "0\t0\n0\t0\n0\t0\n");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "d")));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 0x5f000000);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  ASSERT_TRUE(fs::is_symlink(dir_ / "l"));
  EXPECT_EQ(fs::read_symlink(dir_ / "l").string(), "target\twith tab");
}

// The bad line yields no reply and creates no file. What was written before it stays, and the line
// after it is never run.
TEST_F(MfileTest, InvalidBase64EndsTheWriteList) {
  std::string good = WriteLine("a", Attr(OS_TYPE_FILE, 0100644), "one");
  std::string bad = "b\t\t2\t81a4\t80\t0\t0\t0\t0\t0\t!!!notbase64\n";
  std::string later = WriteLine("c", Attr(OS_TYPE_FILE, 0100644), "three");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, good + bad + later), "0\t3\n");
  EXPECT_TRUE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "b"));
  EXPECT_FALSE(fs::exists(dir_ / "c"));
}

// The same good line stands on both sides of the bad one, so going on would show as a second
// "0\t3" in the reply.
TEST_F(MfileTest, MalformedWriteLineEndsTheList) {
  std::string good = WriteLine("a", Attr(OS_TYPE_FILE, 0100644), "one");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, good + "only\tten\tfields\n" + good), "0\t3\n");
}

// The first reply field is the stage that failed, here 1 for the open, followed by the error code
// instead of a byte count. Unlike a malformed line, this failure doesn't end the list: "ok" is
// still written.
TEST_F(MfileTest, WriteOpenFailureIsStageOne) {
  fs::create_directory(dir_ / "isdir");
  EXPECT_EQ(Run(MFILE_WRITE_FILE_LIST, WriteLine("isdir", Attr(OS_TYPE_FILE, 0100644), "x") +
                                           WriteLine("ok", Attr(OS_TYPE_FILE, 0100644), "y")),
            "1\t" + std::to_string(os_verr_get(EISDIR)) + "\n0\t1\n");
}

TEST_F(MfileTest, CreateDirListAppliesMetadata) {
  fs::path target = dir_ / "parent";  // made with its parents
  std::string list;
  // libmfile_dir_sprintf appends to the list and adds no newline, so each separator is put in by
  // hand.
  libmfile_dir_sprintf(&list, "a", Attr(OS_TYPE_DIR, 040700, 0x60000000));
  list += "\n";
  libmfile_dir_sprintf(&list, "b/c", Attr(OS_TYPE_DIR, 040755));
  list += "\nbad line\n";
  libmfile_dir_sprintf(&list, "never", Attr(OS_TYPE_DIR, 040755));
  // Each directory answers with its code and a tab, without a newline. "bad line" ends the list
  // silently, which leaves two results.
  EXPECT_EQ(Run(MFILE_CREATE_DIR_LIST, target.string(), list), "0\t0\t");
  struct stat st;
  ASSERT_EQ(stat((target / "a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 0x60000000);
  EXPECT_TRUE(fs::is_directory(target / "b" / "c"));
  EXPECT_FALSE(fs::exists(target / "never"));
}
