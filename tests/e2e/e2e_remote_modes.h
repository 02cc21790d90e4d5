// Every copy and sync mode in one direction against real daemons, as a
// table of modes: the first run into an empty destination makes an exact
// copy (hard links and xattrs included); after edits of the source a sync
// mode makes the destination identical again and a second sync writes
// nothing, while a copy mode adds what is new, replaces what it promises
// and deletes nothing.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_remote.h"

namespace e2e {

class RemoteModes : public ::testing::Test {
 protected:
  TempDir top;
  fs::path local = fs::path(top.path()) / "local";
  Server a{top.file("srv_a"), top.file("users.ini")};
  Server b{top.file("srv_b"), top.file("users.ini")};

  // Source and destination of `dir`.
  std::pair<Side, Side> sides(Direction dir) const {
    const Side local_src{(local / "src").string(), local / "src"};
    const Side local_dst{(local / "dst").string(), local / "dst"};
    const Side a_doc{a.url("/doc"), fs::path(top.file("srv_a")) / "doc"};
    const Side b_doc{b.url("/doc"), fs::path(top.file("srv_b")) / "doc"};
    switch (dir) {
      case Direction::push:
        return {local_src, a_doc};
      case Direction::pull:
        return {a_doc, local_dst};
      default:
        return {a_doc, b_doc};
    }
  }

  void every_mode(Direction dir) {
    const auto [src, dst] = sides(dir);
    for (const std::string& mode : all_modes()) {
      SCOPED_TRACE(std::string(name_of(dir)) + ", mode=" + mode);
      fs::remove_all(src.view);
      fs::remove_all(dst.view);
      make_rich_tree(src.view);
      const std::vector<std::string> args{"mode=" + mode, "flag=hardlinks,xattr,counters", "if=" + src.arg,
                                          "of=" + dst.arg};
      Result first = zidi(args);
      ASSERT_EQ(first.status, 0) << first.err;
      expect_identical(src.view, dst.view);

      edit_rich_tree(src.view);
      Result second = zidi(args);
      ASSERT_EQ(second.status, 0) << second.err;
      if (mode.starts_with("sync")) {
        expect_identical(src.view, dst.view);
        // The content-checking variants share one path ("hash" stands for
        // "bin", "rsync" and "auto_hash_rsync" here, to keep the test short).
        if (mode != "sync" && mode != "sync_diff_size_date_hash") continue;
        Result third = zidi(args);
        ASSERT_EQ(third.status, 0) << third.err;
        if (mode == "sync") {
          EXPECT_EQ(summary_count(third, "total_write"), 0) << third.err;
        } else {
          // The variants that treat every file as changed send the small
          // files again in batches (and rewrite the compared xattrs); the
          // big file is compared block by block and not a block is written.
          EXPECT_LT(summary_count(third, "total_write"), 65536) << third.err;
        }
        expect_identical(src.view, dst.view);
      } else {
        // Nothing deleted: the old name of the renamed file, the deleted
        // file and directory stay; everything new arrived.
        EXPECT_TRUE(fs::exists(dst.view / "dir" / "sub" / "c.bin"));
        EXPECT_TRUE(fs::exists(dst.view / "empty"));
        EXPECT_TRUE(fs::is_directory(dst.view / "emptydir"));
        EXPECT_EQ(read_file(dst.view / "dir" / "sub" / "c2.bin"), pattern(17000, 2));
        EXPECT_EQ(read_file(dst.view / "newdir" / "deeper" / "n.txt"), "new\n");
        EXPECT_EQ(read_file(dst.view / "dir" / "new.txt"), pattern(2000, 5));
        // The edited file (same size, later time) is replaced by every
        // mode but the one that never overwrites.
        EXPECT_EQ(read_file(dst.view / "a.txt"), mode == "copy_no_overwrite" ? "alpha\n" : "ALPHA\n");
        EXPECT_EQ(read_file(dst.view / "big.bin").size(), mode == "copy_no_overwrite" ? kBigSize : kBigSize + 70000);
      }
    }
  }
};

}  // namespace e2e
