// Run parameters: defaults, mode words, flag words, key=value settings,
// filter lists and the mode list.
#include "libcdir/param.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two fields get values that differ from their defaults before the init call, so an init that left
// them alone would be caught: bs would stay 1 instead of 2097152 and i_url would stay set. The
// tests below call this once per case, so no setting leaks from one case into the next.
libcdir_param fresh() {
  libcdir_param p;
  p.bs = 1;  // make sure init really resets
  p.i_url = "x";
  libcdir_param_init(&p);
  return p;
}

// The refusal tests further down compare against these same numbers (0644, 0755, 300, 2097152) to
// prove that a field was left alone, so a changed default has to be changed there too.
TEST(ParamInit, SetsEveryDefault) {
  libcdir_param p = fresh();
  EXPECT_FALSE(p.i_url);
  EXPECT_FALSE(p.o_url);
  EXPECT_FALSE(p.olist);
  EXPECT_FALSE(p.default_uname);
  EXPECT_FALSE(p.default_gname);
  EXPECT_EQ(p.del_mode, 1);
  EXPECT_EQ(p.ui_mode, 0u);
  EXPECT_EQ(p.trace, 0u);
  EXPECT_EQ(p.mode, 0u);
  EXPECT_EQ(p.sub_mode, LIBCDIR_SUB_DEFAULT);
  EXPECT_EQ(p.sync_cal_timeout, 30u);
  EXPECT_EQ(p.max_read_timeout, 300u);
  EXPECT_EQ(p.max_rate, 0);
  EXPECT_EQ(p.bs, 2097152);
  EXPECT_EQ(p.sync_bs, 65536);
  EXPECT_EQ(p.sync_big_factor, 1024);
  EXPECT_EQ(p.default_fmode, 0644u);
  EXPECT_EQ(p.default_dmode, 0755u);
  // The flag word starts at 0 on both sides. Bit 0x1, which the flag tests expect even for empty
  // text, therefore comes from libcdir_set_param_flag and not from the init.
  for (const rdir_opt* e : {&p.i_enum, &p.o_enum}) {
    EXPECT_EQ(e->flag, 0u);
    EXPECT_EQ(e->timeout, 5000u);
    EXPECT_TRUE(e->include.empty() && e->exclude.empty() && e->dir_include.empty() &&
                e->dir_exclude.empty() && e->misc_exclude.empty());
    EXPECT_EQ(e->thread_ctx, nullptr);
    EXPECT_EQ(e->errp, nullptr);
  }
  // The batch options repeat some run defaults in fields of their own: del_flag mirrors del_mode,
  // and the two modes mirror default_fmode and default_dmode. 524288 is 512 KiB.
  EXPECT_EQ(p.mfile_opt.max_mfile_size, 524288u);
  EXPECT_EQ(p.mfile_opt.timeout, 5000u);
  EXPECT_EQ(p.mfile_opt.del_flag, 1);
  EXPECT_EQ(p.mfile_opt.file_mode, 0644u);
  EXPECT_EQ(p.mfile_opt.dir_mode, 0755u);
  EXPECT_EQ(p.errp.code, 0);
  EXPECT_TRUE(p.errp.msg.empty());
  EXPECT_EQ(p.thread_ctx, nullptr);
}

TEST(ParamMode, KnownWords) {
  struct Case {
    const char* word;
    uint32_t mode;
    uint32_t sub_mode;
  };
  // The short words cp and sync must give the same pair as copy_overwrite and sync_diff_size_date.
  // The longer sync words begin with sync_diff_size_date, so a lookup that stopped at a matching
  // prefix would give them the wrong sub mode.
  const std::vector<Case> cases{
      {"copy_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE},
      {"cp", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_OVERWRITE},
      {"copy_diff_size_date", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_DIFF_SIZE_DATE},
      {"copy_newer", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NEWER},
      {"copy_no_overwrite", LIBCDIR_MODE_COPY, LIBCDIR_SUB_COPY_NO_OVERWRITE},
      {"sync_diff_size_date", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE},
      {"sync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_DIFF_SIZE_DATE},
      {"sync_diff_size_date_bin", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_BIN},
      {"sync_diff_size_date_hash", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_HASH},
      {"sync_diff_size_date_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_RSYNC},
      {"sync_diff_size_date_auto_hash_rsync", LIBCDIR_MODE_SYNC, LIBCDIR_SUB_SYNC_AUTO_HASH_RSYNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    libcdir_param p = fresh();
    ASSERT_EQ(libcdir_set_param_mode(&p, c.word), 0);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.sub_mode, c.sub_mode);
  }
}

// The words ls and statfs write the mode alone, so sub_mode still holds what copy_newer stored. A
// reader of sub_mode therefore has to look at mode first, because the value may stem from an
// earlier word.
TEST(ParamMode, ListAndStatfsKeepSubMode) {
  libcdir_param p = fresh();
  ASSERT_EQ(libcdir_set_param_mode(&p, "copy_newer"), 0);
  ASSERT_EQ(libcdir_set_param_mode(&p, "ls"), 0);
  EXPECT_EQ(p.mode, LIBCDIR_MODE_LS);
  EXPECT_EQ(p.sub_mode, LIBCDIR_SUB_COPY_NEWER);
  ASSERT_EQ(libcdir_set_param_mode(&p, "statfs"), 0);
  EXPECT_EQ(p.mode, LIBCDIR_MODE_STATFS);
  EXPECT_EQ(p.sub_mode, LIBCDIR_SUB_COPY_NEWER);
}

TEST(ParamMode, UnknownWordsChangeNothing) {
  // These are near misses: a family prefix without an entry of its own (copy), wrong case (Sync,
  // CP), a trailing space and a trailing digit. They hold the lookup to whole, case-sensitive
  // words.
  for (const char* word : {"rm", "copy", "", "Sync", "CP", "ls ", "sync_diff", "statfs2"}) {
    SCOPED_TRACE(word);
    libcdir_param p = fresh();
    // A valid mode goes in first, so the checks can tell an untouched pair from one that was reset
    // to the defaults.
    ASSERT_EQ(libcdir_set_param_mode(&p, "sync_diff_size_date_hash"), 0);
    EXPECT_EQ(libcdir_set_param_mode(&p, word), -1);
    EXPECT_EQ(p.mode, LIBCDIR_MODE_SYNC);
    EXPECT_EQ(p.sub_mode, LIBCDIR_SUB_SYNC_HASH);
  }
}

TEST(ParamFlag, EachWord) {
  struct Case {
    const char* text;
    uint32_t i_flag;
    uint32_t o_flag;
    uint32_t trace;
    uint8_t del_mode;
  };
  // Enumeration bits add up on the base 0x1: xattr or alt_stream adds 0x2, acl 0x4, hardlinks 0x8,
  // and the rdir words 0x200 on their own side. The long case thus gives 0x1+0x2+0x4+0x8+0x200 =
  // 0x20f for the input, but 0xf for the output, since i_rdir touches the input only. In the
  // trace, dry_run gives 0x06, which includes the 0x02 of file_ops. Empty items between or after
  // commas are skipped.
  const std::vector<Case> cases{
      {"", 0x1, 0x1, 0, 1},
      {"acl", 0x5, 0x5, 0, 1},
      {"hardlinks", 0x9, 0x9, 0, 1},
      {"alt_stream", 0x3, 0x3, 0, 1},
      {"xattr", 0x3, 0x3, 0, 1},
      {"i_rdir", 0x201, 0x1, 0, 1},
      {"o_rdir", 0x1, 0x201, 0, 1},
      {"a_rdir", 0x201, 0x201, 0, 1},
      {"sync_reason", 0x1, 0x1, 0x01, 1},
      {"file_ops", 0x1, 0x1, 0x02, 1},
      {"dry_run", 0x1, 0x1, 0x06, 1},
      {"progress", 0x1, 0x1, 0x08, 1},
      {"summary", 0x1, 0x1, 0x10, 1},
      {"debug", 0x1, 0x1, 0x20, 1},
      {"del_directly", 0x1, 0x1, 0, 0},
      {"acl,xattr,hardlinks,i_rdir,sync_reason,debug", 0x20f, 0xf, 0x21, 1},
      {"acl,,o_rdir,", 0x5, 0x205, 0, 1},
      {"progress,summary,file_ops", 0x1, 0x1, 0x1a, 1},
      {"json,counters", 0x1, 0x1, 0xc0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    ASSERT_EQ(libcdir_set_param_flag(&p, c.text), 0);
    EXPECT_EQ(p.i_enum.flag, c.i_flag);
    EXPECT_EQ(p.o_enum.flag, c.o_flag);
    EXPECT_EQ(p.trace, c.trace);
    EXPECT_EQ(p.del_mode, c.del_mode);
    // A successful call also carries the delete choice into the batch options, so both fields must
    // agree afterwards.
    EXPECT_EQ(p.mfile_opt.del_flag, c.del_mode);
  }
}

// One word sets two fields, the run's own and the copy in the batch options. It adds no
// enumeration bit: 0x3 is the base 0x1 plus 0x2 for xattr.
TEST(ParamFlag, InplaceReachesTheBatchOptions) {
  libcdir_param p = fresh();
  EXPECT_EQ(p.inplace, 0);
  ASSERT_EQ(libcdir_set_param_flag(&p, "xattr,inplace"), 0);
  EXPECT_EQ(p.inplace, 1);
  EXPECT_EQ(p.mfile_opt.inplace, 1);
  EXPECT_EQ(p.i_enum.flag, 0x3u);
}

// The first call leaves 0x205 on both sides. The second starts again from 0x1 and ends at 0x3, not
// 0x207, while the trace bits are ORed together: 0x02 | 0x01 = 0x03.
TEST(ParamFlag, SecondCallReplacesEnumerationBitsButKeepsTrace) {
  libcdir_param p = fresh();
  ASSERT_EQ(libcdir_set_param_flag(&p, "acl,a_rdir,file_ops"), 0);
  ASSERT_EQ(libcdir_set_param_flag(&p, "xattr,sync_reason"), 0);
  EXPECT_EQ(p.i_enum.flag, 0x3u);
  EXPECT_EQ(p.o_enum.flag, 0x3u);
  EXPECT_EQ(p.trace, 0x03u);
}

// Trace and del_mode change as each word is read, but the enumeration bits and the batch del_flag
// are stored only once the whole text has parsed. After a -1 the parameters are therefore a mix:
// 0x9 is still the result of the earlier hardlinks call, while 0x06 comes from the dry_run of the
// failed one.
TEST(ParamFlag, UnknownWordStopsAfterEarlierWordsTookEffect) {
  libcdir_param p = fresh();
  ASSERT_EQ(libcdir_set_param_flag(&p, "hardlinks"), 0);
  EXPECT_EQ(libcdir_set_param_flag(&p, "acl,dry_run,del_directly,bogus,debug"), -1);
  EXPECT_EQ(p.trace, 0x06u);  // "debug" after the bad word is not applied
  EXPECT_EQ(p.del_mode, 0);
  EXPECT_EQ(p.i_enum.flag, 0x9u);  // enumeration bits of the failed call are dropped
  EXPECT_EQ(p.o_enum.flag, 0x9u);
  EXPECT_EQ(p.mfile_opt.del_flag, 1);
  EXPECT_EQ(libcdir_set_param_flag(&p, "ACL"), -1);  // exact, case-sensitive
}

TEST(ParamKv, EveryKeyAndItsConversion) {
  libcdir_param p = fresh();
  // Keys may come in any order, joined by &. Modes are read as octal with or without a leading
  // zero, so 700 gives 0700, and 2M is 2 * 1048576. The doubled backslash is C++ quoting: the
  // parser receives the octal escape \040, which stands for a space.
  EXPECT_EQ(libcdir_set_param_kv(&p, "group_name=staff&file_mode=0600&max_rate=2M&user_name=a\\040b&dir_mode=700"),
            0);
  EXPECT_EQ(p.default_gname, "staff");
  EXPECT_EQ(p.default_fmode, 0600u);
  EXPECT_EQ(p.default_dmode, 0700u);
  EXPECT_EQ(p.max_rate, 2097152);
  EXPECT_EQ(p.default_uname, "a b");  // values are unescaped
}

TEST(ParamKv, ValuesThatAreAccepted) {
  struct Case {
    const char* text;
    int32_t rate;
    uint32_t seconds;
  };
  // A bare M counts in steps of 1024 and MB in steps of 1000, hence 1048576 against 1000000.
  // 2147483647 is the largest value the 32-bit field can hold.
  for (const Case& c : std::vector<Case>{{"max_rate=1M", 1048576, 300},
                                         {"max_rate=1MB", 1000000, 300},
                                         {"max_rate=0.5k", 512, 300},
                                         {"max_rate=0", 0, 300},
                                         {"max_rate=0.0", 0, 300},
                                         {"max_rate=64", 64, 300},
                                         {"max_rate=2147483647", 2147483647, 300},
                                         {"max_read_timeout=4", 7, 4},
                                         {"max_read_timeout=86400", 7, 86400}}) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    // The value 7 is not the default, so the max_rate=0 cases prove that 0 was really stored, and
    // the timeout cases prove that the rate was not touched.
    p.max_rate = 7;
    EXPECT_EQ(libcdir_set_param_kv(&p, c.text), 0);
    EXPECT_EQ(p.max_rate, c.rate);
    EXPECT_EQ(p.max_read_timeout, c.seconds);
  }
}

// A setting the run cannot honour is refused, naming the item, and leaves
// the field as it was: a typo or an unreadable value must not run without
// the limit or the owner the user asked for.
TEST(ParamKv, SettingsThatCannotBeHonouredAreRefused) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The message quotes just the item at fault: for user_name=u&bogus=1 it names bogus=1. 17777 is
  // valid octal but has a bit above 07777. With the accepted cases above, the timeouts 0 and 86401
  // pin the range to 1 through 86400.
  const std::vector<Case> cases{
      {"max_rte=1M", "invalid param=max_rte=1M: unknown key"},
      {"user_name=u&bogus=1", "invalid param=bogus=1: unknown key"},
      {"max_rate", "invalid param=max_rate: expected key=value"},
      {"max_rate=fast", "invalid param=max_rate=fast: expected a rate"},
      {"max_rate=-1", "invalid param=max_rate=-1: expected a rate"},
      {"max_rate=1x", "invalid param=max_rate=1x: expected a rate"},
      {"max_rate=0.1", "invalid param=max_rate=0.1: expected a rate"},  // would read as "no limit"
      {"max_rate=2G", "invalid param=max_rate=2G: expected a rate"},    // beyond the 32-bit field
      {"max_rate=", "invalid param=max_rate=: expected a rate"},
      {"file_mode=9", "invalid param=file_mode=9: expected octal"},
      {"dir_mode=17777", "invalid param=dir_mode=17777: expected octal"},
      {"dir_mode=", "invalid param=dir_mode=: expected octal"},
      {"user_name=", "invalid param=user_name=: a user name is required"},
      {"max_read_timeout=0", "invalid param=max_read_timeout=0: expected whole seconds"},
      {"max_read_timeout=86401", "invalid param=max_read_timeout=86401: expected whole seconds"},
      {"max_read_timeout=5s", "invalid param=max_read_timeout=5s: expected whole seconds"},
      {"max_read_timeout=-5", "invalid param=max_read_timeout=-5: expected whole seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    p.max_rate = 7;
    EXPECT_EQ(libcdir_set_param_kv(&p, c.text), -1);
    const std::string msg = errp_str(&p.errp);
    // Only the start of the message is compared, over the length of the expected text, so the
    // wording after it can change without breaking the test.
    EXPECT_EQ(msg.substr(0, strlen(c.why)), c.why) << msg;
    EXPECT_EQ(p.max_rate, 7);
    EXPECT_EQ(p.default_fmode, 0644u);
    EXPECT_EQ(p.default_dmode, 0755u);
    EXPECT_EQ(p.max_read_timeout, 300u);
  }
}

// A guard the user asked for is never dropped: a limit that is no whole
// number refuses the command line.
TEST(ParamKv, MaxDeleteCount) {
  struct Case {
    const char* text;
    int ret;
    int64_t max_delete;
  };
  // Zero is a real limit and differs from -1, the value of a field nobody set, so a typed -1 is
  // refused and not stored. The C library's strtoll would accept " 5" and "+5", which is why both
  // are listed. The twenty nines exceed the 64-bit maximum of 9223372036854775807.
  for (const Case& c : std::vector<Case>{{"max_delete=0", 0, 0},
                                         {"max_delete=250", 0, 250},
                                         {"max_delete=-1", -1, -1},
                                         {"max_delete= 5", -1, -1},
                                         {"max_delete=+5", -1, -1},
                                         {"max_delete=5x", -1, -1},
                                         {"max_delete=", -1, -1},
                                         {"max_delete=99999999999999999999", -1, -1}}) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    EXPECT_EQ(libcdir_set_param_kv(&p, c.text), c.ret);
    EXPECT_EQ(p.max_delete, c.max_delete);
  }
}

// Empty text holds no item and succeeds, whereas an item without = is an error.
TEST(ParamKv, EmptyTextChangesNothing) {
  libcdir_param p = fresh();
  EXPECT_EQ(libcdir_set_param_kv(&p, ""), 0);
  EXPECT_FALSE(p.default_uname);
  EXPECT_EQ(p.default_dmode, 0755u);
}

TEST(ParamBs, SizesAndRefusals) {
  struct Case {
    const char* text;
    int32_t bs;  // -1: refused, bs stays at its default
  };
  // 4294967808 is 2^32 + 512, and 2G is 2147483648, one more than the field can hold. Unlike
  // max_rate, a size of 0 is refused.
  for (const Case& c : std::vector<Case>{{"1M", 1048576},
                                         {"1MB", 1000000},
                                         {"0.5k", 512},
                                         {"2147483647", 2147483647},
                                         {"4294967808", -1},  // would wrap to 512 in 32 bits
                                         {"2G", -1},
                                         {"0", -1},
                                         {"-1", -1},
                                         {"1x", -1},
                                         {"", -1}}) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    const int ret = libcdir_set_param_bs(&p, c.text);
    EXPECT_EQ(ret, c.bs < 0 ? -1 : 0);
    EXPECT_EQ(p.bs, c.bs < 0 ? 2097152 : c.bs);
    if (c.bs < 0) {
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the refused text.
      EXPECT_EQ(std::string(errp_str(&p.errp)).rfind("invalid bs=" + std::string(c.text) + ": ", 0), 0u);
    }
  }
}

// Each expected list is a single string with its patterns joined by tabs, as the enumeration
// options hold them.
struct FilterCase {
  const char* text;
  const char* include;
  const char* exclude;
  const char* dir_include;
  const char* dir_exclude;
};

TEST(ParamFilter, BuildsTheFourLists) {
  const std::vector<FilterCase> cases{
      {"*.log,-/tmp/,src/", "*/*.log", "", "*/src/*", "/tmp/*"},
      {"-*.tmp,/data/", "", "*/*.tmp", "/data/*", ""},
      {"a,b,-c,-d,/e/,f/,-/g/,-h/", "*/a\t*/b", "*/c\t*/d", "/e/*\t*/f/*", "/g/*\t*/h/*"},
      {"/x.txt", "/x.txt", "", "", ""},
      {"  \\data\\\\sub\\  ", "", "", "/data/sub/*", ""},
      {"file:///srv//www/", "", "", "/srv/www/*", ""},
      {"///", "", "", "/*", ""},
      {"-\\\\", "", "", "", "/*"},
      {"", "", "", "", ""},
      {",,", "", "", "", ""},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    EXPECT_EQ(libcdir_set_filter(&p, c.text), 0);
    EXPECT_EQ(p.i_enum.include, c.include);
    EXPECT_EQ(p.i_enum.exclude, c.exclude);
    EXPECT_EQ(p.i_enum.dir_include, c.dir_include);
    EXPECT_EQ(p.i_enum.dir_exclude, c.dir_exclude);
    EXPECT_TRUE(p.o_enum.include.empty() && p.o_enum.dir_include.empty());  // copied only at open
  }
}

TEST(ParamFilter, SecondFilterReplacesAllLists) {
  libcdir_param p = fresh();
  // The first filter fills all four lists, so the three that the second one does not mention must
  // come back empty and not keep their old patterns.
  ASSERT_EQ(libcdir_set_filter(&p, "*.log,-*.tmp,src/,-/tmp/"), 0);
  ASSERT_EQ(libcdir_set_filter(&p, "/only/"), 0);
  EXPECT_EQ(p.i_enum.include, "");
  EXPECT_EQ(p.i_enum.exclude, "");
  EXPECT_EQ(p.i_enum.dir_include, "/only/*");
  EXPECT_EQ(p.i_enum.dir_exclude, "");
}

// An item that cannot match what it says is refused with its text, and
// the lists of an earlier filter stay in force.
TEST(ParamFilter, MalformedItemsAreRefused) {
  struct Case {
    std::string text;
    std::string why;
  };
  // A tab is refused because it separates patterns in the stored list, where a\tb would read as
  // two. Two blanks are an empty pattern, although wholly empty text is accepted. In the first
  // case a good item precedes the bad one, and still nothing of the new filter is stored.
  const std::vector<Case> cases{
      {"*.c,-", "invalid filter=-: empty pattern"},
      {"  ", "invalid filter=  : empty pattern"},
      {"*.[ch", "invalid filter=*.[ch: a \"[\" set is never closed"},
      {"-x[]y", "invalid filter=-x[]y: empty \"[]\" set"},
      {"[!]", "invalid filter=[!]: empty \"[]\" set"},
      {"a\tb", "invalid filter=a\tb: a pattern cannot hold a tab"},
      {"/" + std::string(5000, 'a'), "invalid filter=/aaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    libcdir_param p = fresh();
    ASSERT_EQ(libcdir_set_filter(&p, "/keep/"), 0);
    EXPECT_EQ(libcdir_set_filter(&p, c.text.c_str()), -1);
    EXPECT_EQ(std::string(errp_str(&p.errp)).substr(0, c.why.size()), c.why);
    EXPECT_EQ(p.i_enum.dir_include, "/keep/*");
  }
  libcdir_param p = fresh();
  // In [[]x] the set is [[], holding just an opening bracket, and x] follows as plain text. The
  // second item shows a negated range.
  EXPECT_EQ(libcdir_set_filter(&p, "[[]x],a[!0-9]"), 0);  // closed sets are fine
  EXPECT_EQ(p.i_enum.include, "*/[[]x]\t*/a[!0-9]");
}

TEST(ListModes, ByPrefix) {
  struct Case {
    const char* text;
    const char* list;
  };
  // Words come out in table order, one per line, and empty text is a prefix of them all. The case
  // cpx shows that the widening of cp applies to that exact word. The trailing underscore in
  // sync_diff_size_date_ leaves out the plain mode and its alias.
  for (const Case& c : std::vector<Case>{
           // "cp" is the copy family: every copy mode, its own alias too.
           {"cp", "copy_overwrite\ncp\ncopy_diff_size_date\ncopy_newer\ncopy_no_overwrite\n"},
           {"copy", "copy_overwrite\ncp\ncopy_diff_size_date\ncopy_newer\ncopy_no_overwrite\n"},
           {"sync",
            "sync_diff_size_date\nsync\nsync_diff_size_date_bin\nsync_diff_size_date_hash\nsync_diff_size_date_rsync\n"
            "sync_diff_size_date_auto_hash_rsync\n"},
           {"x", ""},
           {"", "ls\nstatfs\ncopy_overwrite\ncp\ncopy_diff_size_date\ncopy_newer\ncopy_no_overwrite\n"
                "sync_diff_size_date\nsync\nsync_diff_size_date_bin\nsync_diff_size_date_hash\n"
                "sync_diff_size_date_rsync\nsync_diff_size_date_auto_hash_rsync\n"},
           {"copy_d", "copy_diff_size_date\n"},
           {"cpx", ""},
           {"copy_newer", "copy_newer\n"},
           {"sync_diff_size_date_", "sync_diff_size_date_bin\nsync_diff_size_date_hash\nsync_diff_size_date_rsync\n"
                                    "sync_diff_size_date_auto_hash_rsync\n"},
           {"st", "statfs\n"},
       }) {
    SCOPED_TRACE(c.text);
    char out[8192];
    int n = libcdir_list_modes(c.text, out, sizeof out);
    EXPECT_EQ(std::string(out), c.list);
    // The return value counts the newlines but not the terminating zero.
    EXPECT_EQ(n, static_cast<int>(strlen(c.list)));
  }
}

// Six bytes hold five characters and the terminator, so a cut can fall inside a word. The result
// is the length written, not the length needed as with snprintf.
TEST(ListModes, CutToTheOutputBuffer) {
  char out[6];
  EXPECT_EQ(libcdir_list_modes("sync", out, sizeof out), 5);
  EXPECT_STREQ(out, "sync_");
}

}  // namespace

// time_window: whole seconds from 0 to 3600; anything else is refused and
// keeps the choice by the file systems (-1).
TEST(ParamKv, TimeWindowSeconds) {
  struct Case {
    const char* text;
    int32_t seconds;
  };
  // Both ends of the range are accepted, and 0 is a choice of its own, distinct from the unset -1.
  // That is why a typed -1 is refused even though the field holds the same number afterwards.
  for (const Case& c : std::vector<Case>{{"time_window=0", 0},
                                         {"time_window=2", 2},
                                         {"time_window=3600", 3600},
                                         {"time_window=3601", -1},
                                         {"time_window=-1", -1},
                                         {"time_window=2s", -1},
                                         {"time_window=", -1}}) {
    SCOPED_TRACE(c.text);
    libcdir_param p = fresh();
    EXPECT_EQ(libcdir_set_param_kv(&p, c.text), c.seconds < 0 ? -1 : 0);
    EXPECT_EQ(p.time_window, c.seconds);
  }
}
