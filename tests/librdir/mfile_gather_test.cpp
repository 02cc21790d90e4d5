// Gathered results reads: commands posted one after another without
// reading in between keep their results apart, each read stops at its
// command's end record, and a buffer too small for a whole reply splits it
// into whole records.
#include <string>
#include <vector>

#include "libpal/err/verr.h"
#include "mfile_test_util.h"

namespace {

struct Posted {
  int cmd;
  std::string list;
  std::string want;  // the whole reply
};

// A write list of `n` files named prefix<i> and its expected reply.
Posted WriteList(const std::string& prefix, int n) {
  Posted p{MFILE_WRITE_FILE_LIST, "", ""};
  for (int i = 0; i < n; ++i) {
    const std::string data = prefix + "-" + std::to_string(i);
    p.list += FileLine(prefix + std::to_string(i), data);
    p.want += "0\t" + std::to_string(data.size()) + "\n";
  }
  return p;
}

}  // namespace

class MfileGatherTest : public MfileTest {
 protected:
  // Reads one command's reply with gathered reads of `chunk` bytes: the
  // pieces in order, stopping when `want` bytes came.
  std::vector<std::string> Pieces(size_t chunk, size_t want) {
    std::vector<std::string> pieces;
    size_t got = 0;
    std::vector<char> buf(chunk);
    while (got < want) {
      const int n = libmfile_get_list_gather(h_, buf.data(), static_cast<uint32_t>(buf.size()), "test", 2000);
      if (n <= 0) break;
      pieces.emplace_back(buf.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    return pieces;
  }
};

TEST_F(MfileGatherTest, EachReadStopsAtItsCommandsEnd) {
  struct Case {
    const char* label;
    size_t chunk;        // the reader's buffer
    bool single_pieces;  // every reply fits one read
  };
  const Case cases[] = {
      {"large buffer: one read per command", 1 << 16, true},
      {"small buffer: replies split at whole records", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    opt_.max_mfile_size = 64;
    opt_.timeout = 300;
    Open(opt_);
    Write(dir_ / "gone", "x");
    const std::vector<Posted> posted = {
        WriteList("a", 60),
        WriteList("b", 3),
        {MFILE_DEL_FILE_LIST, "gone\nmissing\n", "0\t" + std::to_string(VERR_FILE_NOT_FOUND) + "\t"},
        WriteList("c", 25),
    };
    // Everything is posted before anything is read.
    for (const Posted& p : posted) ASSERT_EQ(libmfile_call_cmd(h_, p.cmd, dir_.c_str(), p.list.c_str()), 0);
    for (const Posted& p : posted) {
      const std::vector<std::string> pieces = Pieces(c.chunk, p.want.size());
      std::string all;
      for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), c.chunk);
        // A piece ends with a whole record.
        EXPECT_TRUE(piece.back() == '\n' || piece.back() == '\t') << piece;
        all += piece;
      }
      EXPECT_EQ(all, p.want);
      if (c.single_pieces) {
        EXPECT_EQ(pieces.size(), 1u);
      } else if (p.want.size() > c.chunk) {
        EXPECT_GT(pieces.size(), 1u);
      }
    }
    EXPECT_EQ(Read(dir_ / "c24"), "c-24");
    // Nothing is left behind: a further read finds nothing within the
    // batch's time-out.
    std::vector<char> buf(64);
    EXPECT_EQ(libmfile_get_list_gather(h_, buf.data(), 64, "test", 10), 0);
  }
}

TEST_F(MfileGatherTest, GathersResultsThatArriveLate) {
  // One command whose results trickle in (a read list of many files) comes
  // back in few reads rather than one read per record.
  std::string reads;
  std::string writes;
  for (int i = 0; i < 400; ++i) {
    writes += FileLine("f" + std::to_string(i), std::string(100, 'x'));
    reads += "f" + std::to_string(i) + "\t100\n";
  }
  ASSERT_EQ(Run(MFILE_WRITE_FILE_LIST, writes).size() > 0, true);
  ASSERT_EQ(libmfile_call_cmd(h_, MFILE_READ_FILE_LIST, dir_.c_str(), reads.c_str()), 0);
  const size_t want = 400 * (4 + 100);
  std::vector<std::string> pieces = Pieces(1 << 20, want);
  std::string all;
  for (const std::string& p : pieces) all += p;
  const auto recs = Records(all);
  ASSERT_EQ(recs.size(), 400u);
  for (const auto& r : recs) EXPECT_EQ(r.data, std::string(100, 'x'));
  EXPECT_LE(pieces.size(), 3u);
}
