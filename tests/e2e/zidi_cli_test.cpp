// The zidi command line end to end: the real binary is started with pipes
// on its standard output and error, and its texts and exit status checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

using namespace e2e;

// The usage text, byte for byte.
const std::string kUsage =
    "zidi v1.0.7.0 (2025-11-11) [little] - Quickly copy synced files\n"
    "Copyright (C) 2025 the zidi developers\n"
    "\n"
    "usage: qvcp [mode=..] [if=dir] [of=dir] [filter=..] [bs=N]\n"
    "\tmode=[mode=cp|sync|ls|rm|...] Specifying the working mode\n"
    "\tls_mode=[cp|sync] Enumerate available modes\n"
    "\tflag=[acl,alt_stream,sync_reason,file_ops,dry_run]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n";

const std::string kModes =
    "ls, statfs, copy_overwrite, cp, copy_diff_size_date, copy_newer, copy_no_overwrite, sync_diff_size_date, "
    "sync, sync_diff_size_date_bin, sync_diff_size_date_hash, sync_diff_size_date_rsync, "
    "sync_diff_size_date_auto_hash_rsync";

// The closing error line as a pipe receives it: no colour escapes.
std::string error_line(const std::string& msg) { return "error: " + msg + "\n"; }

TEST(ZidiCli, VersionAlone) {
  Result r = run_zidi({"-v"});
  EXPECT_EQ(r.out, "1.0.7.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A malformed command line: the usage text, then one line that names what
// was wrong, status 1.
TEST(ZidiCli, MalformedCommandLinesGiveTheUsageTextAndTheFault) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  const std::vector<Case> cases{
      {{"-v", "if=/a"}, "argument -v is not KEY=VALUE (zidi --help lists the keys)"},
      {{}, "no arguments: zidi --help explains every key"},
      {{"if"}, "argument if is not KEY=VALUE (zidi --help lists the keys)"},
      {{"of=/b"}, "missing if=: name the source tree (a path or a URL)"},
      {{"--"}, "missing if=: name the source tree (a path or a URL)"},
      // named by the usage text, but no mode
      {{"mode=rm", "if=/a", "of=/b"}, "unknown mode=rm (one of: " + kModes + ")"},
      {{"mode=copy", "if=/a", "of=/b"}, "unknown mode=copy: did you mean mode=cp?"},
      {{"if=/a", "of=/b", "mode=Sync"}, "unknown mode=Sync: did you mean mode=sync?"},  // case-sensitive
      {{"mode=sycn", "if=/a"}, "unknown mode=sycn: did you mean mode=sync?"},           // two letters swapped
      {{"mode=bogus", "if=/a"}, "unknown mode=bogus (one of: " + kModes + ")"},
      {{"flag=acl,bogus", "if=/a", "of=/b"}, "unknown flag bogus in flag=acl,bogus (one of: acl, hardlinks, "
       "alt_stream, xattr, i_rdir, o_rdir, a_rdir, sync_reason, file_ops, dry_run, progress, summary, counters, json, debug, "
       "del_directly, inplace)"},
      {{"flag=summry", "if=/a"}, "unknown flag summry in flag=summry: did you mean summary?"},
      {{"bogus=1", "if=/a", "of=/b"},
       "unknown key bogus= (keys: mode=, if=, of=, flag=, param=, filter=, bs=, olist=, stats=, level=, ls_mode=)"},
      {{"off=/b", "if=/a"}, "unknown key off=: did you mean of=?"},
      {{"If=/a", "of=/b"}, "unknown key If=: did you mean if=?"},
      {{"if=/a", "of=/b", "=x"}, "unknown key = (keys: mode=, if=, of=, flag=, param=, filter=, bs=, olist=, stats=, level=, "
       "ls_mode=)"},
      {{"if=/a", "-v"}, "argument -v is not KEY=VALUE (zidi --help lists the keys)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Result r = run_zidi(c.args);
    EXPECT_EQ(r.err, kUsage + error_line(c.fault));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(ZidiCli, ModeList) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"ls_mode=cp"}, "supprots_mode:\ncopy_overwrite\ncp\ncopy_diff_size_date\ncopy_newer\ncopy_no_overwrite\n"},
      {{"ls_mode=sync_diff_size_date_h"}, "supprots_mode:\nsync_diff_size_date_hash\n"},
      {{"ls_mode=x"}, "supprots_mode:\n"},
      {{"ls_mode=s"},
       "supprots_mode:\nstatfs\nsync_diff_size_date\nsync\nsync_diff_size_date_bin\nsync_diff_size_date_hash\n"
       "sync_diff_size_date_rsync\nsync_diff_size_date_auto_hash_rsync\n"},
      // Later arguments are not looked at.
      {{"if=/a", "ls_mode=copy_d", "bogus", "mode=rm"}, "supprots_mode:\ncopy_diff_size_date\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Result r = run_zidi(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// -h, --help and help, alone or among other arguments, print the help on
// standard output and exit 0; it and the man page built beside zidi name
// every key, mode, flag and setting.
TEST(ZidiCli, HelpAndManPageNameEveryWord) {
  const std::vector<std::string> words = {
      // keys
      "mode=", "if=", "of=", "flag=", "param=", "filter=", "bs=", "olist=", "level=", "ls_mode=",
      // modes
      "ls", "statfs", "copy_overwrite", "cp", "copy_diff_size_date", "copy_newer", "copy_no_overwrite",
      "sync_diff_size_date", "sync", "sync_diff_size_date_bin", "sync_diff_size_date_hash",
      "sync_diff_size_date_rsync", "sync_diff_size_date_auto_hash_rsync",
      // flags
      "acl", "hardlinks", "alt_stream", "xattr", "i_rdir", "o_rdir", "a_rdir", "sync_reason", "file_ops", "dry_run",
      "progress", "summary", "debug", "del_directly", "inplace",
      // settings
      "user_name", "group_name", "file_mode", "dir_mode", "max_rate", "max_read_timeout"};
  Result help = run_zidi({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"mode=cp", "if=/a", "--help"}}) {
    Result other = run_zidi(args);
    EXPECT_EQ(other.status, 0) << join(args);
    EXPECT_EQ(other.out, help.out) << join(args);
  }
  // Each row gives its default, and each mode says whether it deletes.
  for (const char* row : {"(default: 2M)", "(default: 300)", "(default: off)", "DELETE what if= lacks",
                          "rewriting what exists; deletes nothing", "\nExamples:\n  zidi mode=cp "}) {
    EXPECT_NE(help.out.find(row), std::string::npos) << row;
  }
  const std::string man_file = fs::path(ZIDI_BIN).parent_path() / "zidi.1";
  Result man = run_bin("/usr/bin/env", {"MANWIDTH=200", "man", "-l", man_file});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_NE(man.out.find("ZIDI(1)"), std::string::npos) << man.out;
  for (const std::string& w : words) {
    EXPECT_NE(help.out.find("  " + w), std::string::npos) << w;
    EXPECT_NE(man.out.find("       " + w), std::string::npos) << w;  // a row of its section
  }
}

TEST(ZidiCli, BadArgumentBeforeModeListStillGivesUsage) {
  Result r = run_zidi({"mode=rm", "ls_mode=cp"});
  EXPECT_EQ(r.err, kUsage + error_line("unknown mode=rm (one of: " + kModes + ")"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// A well-formed run reaches the engine; a missing source ends it with the
// reason in bold red and the "open dir error" status 3.
TEST(ZidiCli, MissingSourceIsReportedWithStatus3) {
  const std::vector<std::vector<std::string>> cases{
      {"if=/a", "of=/b"},
      {"mode=sync", "if=/src", "of=/dst", "flag=acl,a_rdir,dry_run", "bs=1M", "filter=*.log,-/tmp/"},
      {"mode=ls", "if=/a", "olist=none"},
      {"if=/a", "of=/b", "param=user_name=u&dir_mode=700"},
      {"--", "if=/a", "--", "of=/b", "--"},                          // "--" anywhere is skipped
      {"if=/x", "if=/a", "of=/a", "of=/b"},                          // a repeated key replaces
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    const std::string src = args[1] == "if=/src" ? "/src" : "/a";  // the path the line names
    EXPECT_EQ(r.err, error_line(src + ": File not found."));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);
  }
}

// The same source and destination is refused with a reason that has no
// exit category; the run must still end with a failure status.
TEST(ZidiCli, SameSourceAndDestinationFailsWithStatus1) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"if=/a", "of=/a", "mode=cp"}, {"if=/a", "of=/a", "mode=sync"}}) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.err, error_line("The source url and destination url cannot be the same"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

// A setting or an endpoint the run cannot honour ends the program with
// status 1 and a reason naming the key and the value, before anything is
// opened: nothing is listed, created or deleted.
TEST(ZidiCli, SettingsThatCannotBeHonouredAreRefused) {
  e2e::TempDir dir;
  const std::string src = dir.path() + "/src";
  const std::string out = dir.path() + "/out";
  fs::create_directories(src);
  write_file(src + "/f", "data");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"mode=sync", "if=" + src, "of="}, "empty of=: the destination must be a path or URL"},
      {{"mode=ls", "if="}, "empty if=: the source must be a path or URL"},
      {{"mode=cp", "if=" + src}, "missing of=: copy and sync need a destination"},
      {{"if=" + src, "of=" + out, "param=max_rte=1M"}, "invalid param=max_rte=1M: unknown key: did you mean max_rate?"},
      {{"if=" + src, "of=" + out, "param=max_rate=fast"},
       "invalid param=max_rate=fast: expected a rate in bytes per second (0 to 2147483647, units k, M, ...)"},
      {{"if=" + src, "of=" + out, "bs=4294967808"},
       "invalid bs=4294967808: the block size must be a size of 1 to 2147483647 bytes"},
      {{"if=" + src, "of=" + out, "filter=*.[ch"},
       "invalid filter=*.[ch: a \"[\" set is never closed (write [[] for a plain \"[\")"},
      {{"mode=ls", "if=" + src, "olist=" + dir.path() + "/no/list"},
       "invalid olist=" + dir.path() + "/no/list: No such file or directory"},
      {{"mode=sync", "if=" + src, "of=" + src + "/in"},
       "the destination [" + src + "/in] is inside the source [" + src + "]: every run would copy the copy again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    Result r = run_zidi(c.args);
    EXPECT_EQ(r.err, error_line(c.err));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(out) || fs::exists(src + "/in") || fs::exists(dir.path() + "/no"));
    EXPECT_TRUE(fs::exists(src + "/f"));
  }
}

TEST(ZidiCli, UnknownLevelIsReportedAndTheRunGoesOn) {
  Result r = run_zidi({"level=loud", "if=/a", "of=/b"});
  EXPECT_EQ(r.err, "error: invalid level [loud]\n" + error_line("/a: File not found."));
  EXPECT_EQ(r.status, 3);
}

TEST(ZidiCli, ConsoleLogOnlyWithShellDebug) {
  Result quiet = run_zidi({"flag=acl,bogus", "if=/a"});
  EXPECT_EQ(quiet.err.find("libcdir_set_param_flag()"), std::string::npos) << quiet.err;
  EXPECT_TRUE(quiet.err.starts_with(kUsage)) << quiet.err;

  Result loud = run_zidi({"flag=acl,bogus", "if=/a b"}, true);
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.err.find("main(): cmd=[" + default_zidi().bin() + " flag=acl,bogus \"if=/a b\" ]"),
            std::string::npos)
      << loud.err;
  EXPECT_NE(loud.err.find("main(): ver=[1.0.7.0] date=[2025-11-11]"), std::string::npos);
  EXPECT_NE(loud.err.find("libcdir_set_param_flag(): invalid param [bogus]"), std::string::npos);
  EXPECT_NE(loud.err.find(kUsage), std::string::npos);
  EXPECT_NE(loud.err.find("main(): <== ret=1"), std::string::npos);
}

TEST(ZidiCli, RunParametersAreLogged) {
  Result r = run_zidi({"if=/a", "of=/b", "param=user_name=u&dir_mode=700",
                       "filter=-*.tmp,/data/"},
                      true);
  EXPECT_EQ(r.status, 3);
  for (const char* line : {"default_uname=[u]", "default_dmode=0700 [700]",
                           "filter=[-*.tmp,/data/]", "file_include_list=[]", "file_exclude_list=[*/*.tmp]",
                           "dir_include_list=[/data/*]", "dir_exclude_list=[]",
                           "error: not exist"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

// "zidi.ini" is optional: without it the logging keeps its defaults and
// nothing is said about the missing file.
TEST(ZidiCli, MissingIniIsQuietlyIgnored) {
  ZidiCopy bare(nullptr);
  Result r = run_bin(bare.bin(), {"-v"});
  EXPECT_EQ(r.out, "1.0.7.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The "log" section of "zidi.ini" beside the executable sets the threshold.
TEST(ZidiCli, IniBesideTheExecutableConfiguresLogging) {
  ZidiCopy quiet("[log]\nlevel=err\n");
  Result r = run_bin(quiet.bin(), {"flag=bogus", "if=/a"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("cmd=["), std::string::npos) << r.err;  // a debug line, now below the threshold
  EXPECT_NE(r.err.find("invalid param [bogus]"), std::string::npos) << r.err;
}

}  // namespace
