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

// The closing error line as a pipe receives it: no colour escapes.
std::string error_line(const std::string& msg) { return "error: " + msg + "\n"; }

TEST(ZidiCli, VersionAlone) {
  Result r = run_zidi({"-v"});
  EXPECT_EQ(r.out, "1.0.7.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ZidiCli, MalformedCommandLinesGiveTheUsageText) {
  const std::vector<std::vector<std::string>> cases{
      {"-v", "if=/a"},                    // "-v" is an argument without "="
      {},                                 // no source
      {"if"},                             // no "="
      {"of=/b"},                          // no source
      {"--"},                             // nothing but the separator
      {"mode=rm", "if=/a", "of=/b"},      // named by the usage text, but no mode
      {"mode=copy", "if=/a", "of=/b"},    // not a mode word
      {"if=/a", "of=/b", "mode=Sync"},    // case-sensitive
      {"flag=acl,bogus", "if=/a", "of=/b"},
      {"bogus=1", "if=/a", "of=/b"},      // unknown key
      {"If=/a", "of=/b"},
      {"if=/a", "of=/b", "=x"},
      {"if=/a", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args));
    Result r = run_zidi(args);
    EXPECT_EQ(r.err, kUsage);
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

TEST(ZidiCli, BadArgumentBeforeModeListStillGivesUsage) {
  Result r = run_zidi({"mode=rm", "ls_mode=cp"});
  EXPECT_EQ(r.err, kUsage);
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
    EXPECT_EQ(r.err, error_line("File not found."));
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
      {{"if=" + src, "of=" + out, "param=max_rte=1M"}, "invalid param=max_rte=1M: unknown key"},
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
  EXPECT_EQ(r.err, "error: invalid level [loud]\n" + error_line("File not found."));
  EXPECT_EQ(r.status, 3);
}

TEST(ZidiCli, ConsoleLogOnlyWithShellDebug) {
  Result quiet = run_zidi({"flag=acl,bogus", "if=/a"});
  EXPECT_EQ(quiet.err, kUsage);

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
