// Batch line and record formats: directory-create, write, write result,
// per-item and directory-clear replies, read-list lines and data records.
#include <cstring>

#include "libpal/string/str_base64.h"
#include "librdir/mfile_fmt.h"
#include "stat_test_util.h"

namespace {

// Checks the batch formats in both directions: helpers write a line or binary record, the bytes
// are compared with a literal, and the matching scan reads them back. Malformed input must give
// -1, and several tests also look for the logged reason, so the log_capture is created before the
// call. The attributes made here feed the directory and write line tests, and expect_attr_eq
// compares them after the round trip. Where replies or records can follow one another, the scan
// reports the bytes it used and the caller moves on by that amount.
os_stat_attr sample_attr() {
  os_stat_attr a;
  a.link = "ignored";
  a.type = 1;
  a.mode = 040755;
  a.attrib = 0x80;
  a.uid = 1000;
  a.gid = 100;
  a.ctime = 0x5f000001;
  a.mtime = 0x5f000002;
  a.atime = 0x5f000003;
  return a;
}

// The link is compared too, so a caller whose line format carries no link has to clear it in the
// expected value first.
void expect_attr_eq(const os_stat_attr& a, const os_stat_attr& b) {
  EXPECT_EQ(a.link, b.link);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.attrib, b.attrib);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.atime, b.atime);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.ctime, b.ctime);
}

// The nine fields are name, type, mode, attrib, ctime, mtime, atime, uid and gid. Type to atime
// are hex, uid and gid decimal: mode 040755 becomes 41ed while uid stays 1000. The writer appends
// to the string and adds no line break.
TEST(MfileFmt, DirLineBytesAndRoundTrip) {
  std::string out = "prev\n";
  ASSERT_EQ(libmfile_dir_sprintf(&out, "a/b\tc", sample_attr()), 0);
  EXPECT_EQ(out, "prev\na/b\\tc\t1\t41ed\t80\t5f000001\t5f000002\t5f000003\t1000\t100");

  // Skips the five bytes of "prev\n", since the scan takes the first field as the name.
  std::string line = out.substr(5);
  std::string name;
  os_stat_attr got;
  // The line has no link field, so the scan must empty an old value; otherwise it would survive
  // from an earlier line into this entry.
  got.link = "stale";
  ASSERT_EQ(libmfile_dir_scanf(line.data(), &name, &got), 0);
  EXPECT_EQ(name, "a/b\tc");
  os_stat_attr want = sample_attr();
  want.link.clear();
  expect_attr_eq(got, want);
}

// The gid is missing, which leaves eight fields; the logged ret is the number found.
TEST(MfileFmt, DirLineWithEightFieldsFails) {
  std::string line = "a\t1\t41ed\t80\t1\t2\t3\t1000";
  log_capture log;
  std::string name;
  os_stat_attr got;
  EXPECT_EQ(libmfile_dir_scanf(line.data(), &name, &got), -1);
  EXPECT_TRUE(log.has("ret=8 error: ret!=9"));
}

// A write line adds the link after the name and base64 content at the end, eleven fields in all. A
// backslash in a name is doubled: the name l\nk, with a real backslash, must not come back holding
// a line break.
TEST(MfileFmt, WriteLineBytesAndRoundTrip) {
  os_stat_attr a = sample_attr();
  a.type = 0x102;
  a.mode = 0120777;
  a.link = "to\\where\n";
  std::string out;
  ASSERT_EQ(libmfile_write_sprintf(&out, "l\\nk", a, "hello", 5), 0);
  EXPECT_EQ(out, "l\\\\nk\tto\\\\where\\n\t102\ta1ff\t80\t5f000001\t5f000002\t5f000003\t1000\t100\taGVsbG8=");

  // A string_view owns no bytes, so the line it was cut from has to outlive every use of it.
  std::string name;
  std::string_view b64;
  os_stat_attr got;
  ASSERT_EQ(libmfile_write_scanf(out.data(), &name, &b64, &got), 0);
  EXPECT_EQ(name, "l\\nk");
  EXPECT_EQ(b64, "aGVsbG8=");
  expect_attr_eq(got, a);

  // Binary content with every byte value, and empty content.
  std::string bin;
  // These bytes include NUL, tab and line break, which would cut the line apart if the content
  // were not base64.
  for (int i = 0; i < 256; ++i) bin.push_back(static_cast<char>(i));
  a.link.clear();
  for (const std::string& data : {bin, std::string()}) {
    SCOPED_TRACE(data.size());
    std::string l;
    ASSERT_EQ(libmfile_write_sprintf(&l, "f", a, data.data(), data.size()), 0);
    ASSERT_EQ(libmfile_write_scanf(l.data(), &name, &b64, &got), 0);
    // The four extra bytes keep the buffer non-empty for the empty case as well.
    std::vector<char> dec(data.size() + 4);
    int n = data.empty() ? 0 : str_base64_decode(b64.data(), dec.data(), dec.size());
    ASSERT_EQ(n, static_cast<int>(data.size()));
    EXPECT_EQ(std::string(dec.data(), static_cast<size_t>(n)), data);
    EXPECT_EQ(got.link, "");
  }
}

// An empty link still counts as a field, so the ten here are all but the base64 content.
TEST(MfileFmt, WriteLineWithTenFieldsFails) {
  std::string line = "f\t\t2\t81a4\t80\t1\t2\t3\t0\t0";
  log_capture log;
  std::string name;
  std::string_view b64;
  os_stat_attr got;
  EXPECT_EQ(libmfile_write_scanf(line.data(), &name, &b64, &got), -1);
  EXPECT_TRUE(log.has("ret=10 error: ret!=11"));
}

TEST(MfileFmt, WriteResultLine) {
  std::string out;
  libmfile_write_info_sprintf(&out, MFILE_WRITE_DONE, 4096);
  libmfile_write_info_sprintf(&out, MFILE_WRITE_OPEN_FAIL, -38);
  EXPECT_EQ(out, "0\t4096\n1\t-38\n");

  // Values no reply here contains, so a result left unwritten would show.
  int stage = -9, value = -9;
  size_t used = 0;
  ASSERT_EQ(libmfile_write_get_info(out.c_str(), &stage, &value, &used), 0);
  EXPECT_EQ(stage, 0);
  EXPECT_EQ(value, 4096);
  // The count takes in the line break: "0\t4096\n" is 1+1+4+1 = 7 bytes, which makes out.c_str() +
  // used the start of the next result.
  EXPECT_EQ(used, 7u);
  ASSERT_EQ(libmfile_write_get_info(out.c_str() + used, &stage, &value, &used), 0);
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(value, -38);
  EXPECT_EQ(used, 6u);
  // No line break: the whole text plus one.
  ASSERT_EQ(libmfile_write_get_info("2\t-5", &stage, &value, &used), 0);
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(value, -5);
  // The text is four bytes long, so the count points past its end; a caller must check it against
  // the length before using it as an offset.
  EXPECT_EQ(used, 5u);

  log_capture log;
  // The scan must stop at the first line break rather than borrow "0" from the next line. The
  // count is set on failure too, here 2 for "7\n".
  EXPECT_EQ(libmfile_write_get_info("7\n0\t1\n", &stage, &value, &used), -1);
  EXPECT_TRUE(log.has("ret=1 error: ret!=2"));
  EXPECT_EQ(used, 2u);
}

// A tab follows each code and a line break ends the list, so an empty list is a bare "\n".
TEST(MfileFmt, PerItemResults) {
  std::string out;
  libmfile_ret_item_sprintf(&out, 0);
  libmfile_ret_item_sprintf(&out, -120);
  libmfile_ret_item_sprintf(&out, -38);
  libmfile_ret_end_sprintf(&out);
  EXPECT_EQ(out, "0\t-120\t-38\t\n");
  std::vector<int> rets;
  size_t used = 0;
  ASSERT_EQ(libmfile_ret_list_scan(out + "tail", &rets, &used), 0);
  EXPECT_EQ(rets, (std::vector<int>{0, -120, -38}));
  EXPECT_EQ(used, out.size());
  // The three codes of the previous scan must be gone: the result replaces the vector's contents.
  ASSERT_EQ(libmfile_ret_list_scan("\n", &rets, &used), 0);
  EXPECT_TRUE(rets.empty());

  // In order: no end, last code without its tab, not a number, empty number, and a value beyond a
  // 32-bit int.
  for (const char* bad : {"0\t1", "0\t1\n", "x\t\n", "\t\n", "99999999999\t\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(libmfile_ret_list_scan(bad, &rets, &used), -1);
  }
}

// "F" opens a list of per-item codes and "D" carries the one code of a failed open; both end in
// "$\n".
TEST(MfileFmt, DirectoryClearReplies) {
  std::string out;
  libmfile_clear_begin_sprintf(&out);
  libmfile_clear_item_sprintf(&out, 0);
  libmfile_clear_item_sprintf(&out, -5);
  libmfile_clear_end_sprintf(&out);
  EXPECT_EQ(out, "F\t0\t-5\t$\n");
  std::string fail;
  libmfile_clear_open_fail_sprintf(&fail, -3);
  EXPECT_EQ(fail, "D\t-3\t$\n");

  std::vector<int> rets;
  int open_err = 1;
  size_t used = 0;
  // With two replies in a row the scan stops after the first "$\n", and open_err goes from 1 to 0
  // because the directory was opened.
  ASSERT_EQ(libmfile_clear_scan(out + fail, &open_err, &rets, &used), 0);
  EXPECT_EQ(open_err, 0);
  EXPECT_EQ(rets, (std::vector<int>{0, -5}));
  EXPECT_EQ(used, out.size());
  ASSERT_EQ(libmfile_clear_scan(fail, &open_err, &rets, &used), 0);
  EXPECT_EQ(open_err, -3);
  EXPECT_TRUE(rets.empty());
  ASSERT_EQ(libmfile_clear_scan("F\t$\n", &open_err, &rets, &used), 0);
  EXPECT_TRUE(rets.empty());

  // Refused are a missing end, a missing "$", an unknown letter, "D" with no code or with two, and
  // a letter without its tab.
  for (const char* bad : {"F\t0\t", "F\t0\t\n", "X\t0\t$\n", "D\t$\n", "D\t1\t2\t$\n", "F0\t$\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(libmfile_clear_scan(bad, &open_err, &rets, &used), -1);
  }
}

TEST(MfileFmt, ReadListLine) {
  std::string out;
  libmfile_read_sprintf(&out, "dir/na\tme", 4092);
  EXPECT_EQ(out, "dir/na\\tme\t4092");
  std::string name;
  uint64_t len = 0;
  ASSERT_EQ(libmfile_read_scanf(out.data(), &name, &len), 0);
  EXPECT_EQ(name, "dir/na\tme");
  EXPECT_EQ(len, 4092u);
  for (const char* bad : {"name", "name\t", "name\t12x", "name\t1\t2", "name\t-1"}) {
    SCOPED_TRACE(bad);
    std::string l = bad;
    EXPECT_EQ(libmfile_read_scanf(l.data(), &name, &len), -1);
  }
}

// The listed time that may follow the length: written and read back, absent
// when the line has none; a line with a malformed one is no read line.
TEST(MfileFmt, ReadListLineWithListedTime) {
  std::string out;
  libmfile_read_sprintf(&out, "f", 12, int64_t{-5});
  EXPECT_EQ(out, "f\t12\t-5");
  std::string name;
  uint64_t len = 0;
  std::optional<int64_t> mtime;
  ASSERT_EQ(libmfile_read_scanf(out.data(), &name, &len, &mtime), 0);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(mtime, std::optional<int64_t>(-5));
  std::string plain = "f\t12";
  ASSERT_EQ(libmfile_read_scanf(plain.data(), &name, &len, &mtime), 0);
  EXPECT_FALSE(mtime.has_value());
  for (const char* bad : {"f\t12\t", "f\t12\tx", "f\t12\t1\t2", "f\t12\t--1"}) {
    SCOPED_TRACE(bad);
    std::string l = bad;
    EXPECT_EQ(libmfile_read_scanf(l.data(), &name, &len, &mtime), -1);
    EXPECT_FALSE(libmfile_read_listed_mtime(strchr(strchr(bad, '\t') + 1, '\t')).has_value());
  }
}

// A record starts with four big-endian bytes: bit 0x80 of the first marks an open error, 0x40 a
// read error, and the other 30 bits hold the length. An error record has length 4 and a big-endian
// code, so -2 is ff ff ff fe.
TEST(MfileFmt, DataRecordBytes) {
  std::string out;
  ASSERT_EQ(libmfile_read_append_data(&out, "", 0), 0);
  EXPECT_EQ(out, std::string("\0\0\0\0", 4));
  out.clear();
  ASSERT_EQ(libmfile_read_append_err(&out, MFILE_DATA_OPEN_ERR, -2), 0);
  EXPECT_EQ(out, std::string("\x80\0\0\x04\xff\xff\xff\xfe", 8));
  out.clear();
  ASSERT_EQ(libmfile_read_append_err(&out, MFILE_DATA_READ_ERR, 0x01020304), 0);
  EXPECT_EQ(out, std::string("\x40\0\0\x04\x01\x02\x03\x04", 8));
  out.clear();
  ASSERT_EQ(libmfile_read_append_data(&out, "abc", 3), 0);
  // The literal is split because "\x03abc" would be read as one long hex escape.
  EXPECT_EQ(out, std::string("\0\0\0\x03" "abc", 7));

  uint8_t hdr[4];
  ASSERT_EQ(libmfile_read_set_data_len_err(hdr, RDIR_MAX_MLEN, MFILE_DATA_OK), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hdr), 4), "\x3f\xff\xff\xff");
  log_capture log;
  // One more than 0x3fffffff would spill into the 0x40 bit and read as an error flag.
  EXPECT_EQ(libmfile_read_set_data_len_err(hdr, RDIR_MAX_MLEN + 1, MFILE_DATA_OK), -1);
  EXPECT_TRUE(log.has("expr[dlen <= RDIR_MAX_MLEN]: chk_assert failed"));
}

TEST(MfileFmt, DataRecordsDecodeInSequence) {
  std::string stream;
  libmfile_read_append_data(&stream, "", 0);
  libmfile_read_append_err(&stream, MFILE_DATA_OPEN_ERR, -2);
  libmfile_read_append_data(&stream, "hello\0x", 7);
  libmfile_read_append_err(&stream, MFILE_DATA_READ_ERR, -6);

  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  size_t left = stream.size();
  std::vector<mfile_data_rec> recs;
  while (left > 0) {
    mfile_data_rec r;
    size_t used = 0;
    // ASSERT leaves the test on failure; with used still 0 the loop would never advance.
    ASSERT_EQ(libmfile_read_get_data_len_err(p, left, &used, &r), 0);
    recs.push_back(r);
    p += used;
    left -= used;
  }
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].len, 0u);
  EXPECT_FALSE(recs[0].open_failed || recs[0].read_failed);
  EXPECT_TRUE(recs[1].open_failed);
  EXPECT_FALSE(recs[1].read_failed);
  EXPECT_EQ(recs[1].err, -2);
  EXPECT_EQ(recs[2].data, std::string("hello\0x", 7));
  EXPECT_EQ(recs[2].len, 7u);
  EXPECT_TRUE(recs[3].read_failed);
  EXPECT_EQ(recs[3].err, -6);
}

// Cases in order: less than a header, an error record whose length is not 4, an error code cut to
// two bytes, and five bytes announced with four present.
TEST(MfileFmt, BrokenDataRecordsAreRefused) {
  struct {
    std::string bytes;
    const char* check;
  } cases[] = {
      {std::string("\0\0", 2), "alen>=4"},
      {std::string("\x80\0\0\x05\0\0\0\0\0", 9), "len==4"},
      {std::string("\x40\0\0\x04\0\0", 6), "alen>=8"},
      {std::string("\0\0\0\x05" "abcd", 8), "alen>=len+4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    log_capture log;
    mfile_data_rec r;
    size_t used = 0;
    EXPECT_EQ(libmfile_read_get_data_len_err(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                             &used, &r),
              -1);
    EXPECT_TRUE(log.has(std::string("expr[") + c.check + "]: chk_assert failed"));
  }
}

}  // namespace
