// End to end: the end of a run for people and scripts (the human summary,
// the JSON statistics on standard output or in a stats= file, equal to each
// other), and the max_delete guard of a sync, locally, as a dry run and
// towards a daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_remote.h"
#include "e2e_tree.h"
#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using e2e::Result;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The count of a summary line ("copied     2 files, ..."), -1 when the line
// is missing.
long long human_count(const std::string& err, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("(^|\n)" + label + " +([0-9]+) "))) return -1;
  return std::stoll(m[2]);
}

struct ReportE2E : ::testing::Test {
  e2e::TempDir tmp;
  fs::path src = fs::path(tmp.path()) / "src";
  fs::path dst = fs::path(tmp.path()) / "dst";

  // src: a new file, a changed one and three current ones; dst: those, two
  // extra files and an extra directory holding two more.
  void SetUp() override {
    for (const char* name : {"same1", "same2", "sub/same3"}) {
      put(src / name, std::string("same ") + name);
      put(dst / name, std::string("same ") + name);
      fs::last_write_time(dst / name, fs::last_write_time(src / name));
    }
    put(src / "new", "a new file");
    put(src / "sub/changed", "the new content, longer");
    put(dst / "sub/changed", "old");
    put(dst / "extra1", "x");
    put(dst / "sub/extra2", "y");
    put(dst / "gone/a", "a");
    put(dst / "gone/b", "b");
  }

  Result sync(std::vector<std::string> more) {
    std::vector<std::string> args{"mode=sync", "if=" + src.string(), "of=" + dst.string()};
    args.insert(args.end(), more.begin(), more.end());
    return e2e::run_zidi(args);
  }
};

TEST_F(ReportE2E, JsonParsesAndEqualsTheSummary) {
  // A dry run copies nothing, and its summary says so.
  Result dry = sync({"flag=summary,dry_run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("+ " + (dst / "new").string() + "\n"), std::string::npos) << dry.out;
  EXPECT_EQ(human_count(dry.err, "copied"), -1) << dry.err;
  EXPECT_EQ(human_count(dry.err, "unchanged"), 3) << dry.err;

  Result r = sync({"flag=summary,json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output holds the JSON alone, which python's tool accepts.
  const fs::path file = fs::path(tmp.path()) / "out.json";
  std::ofstream(file) << r.out;
  Result tool = e2e::run_bin("/usr/bin/python3", {"-m", "json.tool", file.string()});
  EXPECT_EQ(tool.status, 0) << tool.err << r.out;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["mode"], "sync");
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_GT(j["duration_s"].get<double>(), 0);

  EXPECT_EQ(j["copied_count"], 2);
  EXPECT_EQ(j["unchanged_count"], 3);
  EXPECT_EQ(j["sync_del_count"], 2);  // extra1, sub/extra2; gone/ goes as a tree (not counted)
  EXPECT_EQ(j["failure_count"], 0);
  EXPECT_EQ(human_count(r.err, "copied"), j["copied_count"].get<long long>()) << r.err;
  EXPECT_EQ(human_count(r.err, "unchanged"), j["unchanged_count"].get<long long>()) << r.err;
  EXPECT_EQ(human_count(r.err, "deleted"),
            j["sync_del_count"].get<long long>() + j["sync_del_stream_xattr_count"].get<long long>())
      << r.err;
  EXPECT_EQ(human_count(r.err, "failed"), -1) << r.err;  // zero counts are left out
  // Below 1 KiB the human size is the byte count itself.
  ASSERT_LT(j["total_write"].get<long long>(), 1024);
  EXPECT_NE(r.err.find(", " + std::to_string(j["total_write"].get<long long>()) + " written\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(dst / "new") && !fs::exists(dst / "gone"));

  // A second run changes nothing, and says only that.
  r = sync({"flag=summary,json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json again = nlohmann::json::parse(r.out);
  EXPECT_EQ(again["copied_count"], 0);
  EXPECT_EQ(again["unchanged_count"], 5);
  EXPECT_EQ(human_count(r.err, "copied"), -1) << r.err;
  EXPECT_EQ(human_count(r.err, "deleted"), -1) << r.err;
  EXPECT_EQ(human_count(r.err, "unchanged"), 5) << r.err;
}

TEST_F(ReportE2E, StatsFileAndStandardOutputThatCarriesAListing) {
  const fs::path stats = fs::path(tmp.path()) / "stats.json";
  Result r = sync({"stats=" + stats.string(), "flag=file_ops"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("+ " + (dst / "new").string() + "\n"), std::string::npos) << r.out;
  std::ifstream in(stats);
  const nlohmann::json j = nlohmann::json::parse(in);
  EXPECT_EQ(j["copied_count"], 2);
  EXPECT_EQ(j["exit_status"], 0);

  // The JSON never shares standard output with a listing or a trace.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mode=ls", "flag=json", "if=" + src.string()},
           {"mode=sync", "flag=json,dry_run", "if=" + src.string(), "of=" + dst.string()}}) {
    r = e2e::run_zidi(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: the JSON statistics would share standard output"), std::string::npos) << r.err;
  }
  r = e2e::run_zidi({"mode=ls", "flag=json", "olist=none", "if=" + src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["enum_file_count"], 5);

  r = e2e::run_zidi({"mode=ls", "olist=none", "stats=/nonexistent/dir/s.json", "if=" + src.string()});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("stats=/nonexistent/dir/s.json"), std::string::npos) << r.err;
}

// The extra entries: extra1, sub/extra2, and gone/ with its 2 files: 5.
TEST_F(ReportE2E, MaxDeleteRefusesEveryDeletionBeyondTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* closing;  // the closing line, "" for none
    bool deleted;
  };
  const std::vector<Case> cases{
      {"dry run over", {"param=max_delete=3", "flag=dry_run"}, 2,
       "warning: max_delete=3: this sync would delete 5 entries; nothing deleted\n", false},
      {"over", {"param=max_delete=3"}, 2, "warning: max_delete=3: this sync would delete 5 entries; nothing deleted\n",
       false},
      {"zero", {"param=max_delete=0"}, 2, "warning: max_delete=0: this sync would delete 5 entries; nothing deleted\n",
       false},
      {"at the limit", {"param=max_delete=5"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = sync(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.closing)) << r.err;
    EXPECT_EQ(fs::exists(dst / "extra1"), !c.deleted);
    EXPECT_EQ(fs::exists(dst / "gone/b"), !c.deleted);
    EXPECT_EQ(fs::exists(dst / "sub/extra2"), !c.deleted);
    if (c.args.back() != "flag=dry_run") {
      EXPECT_TRUE(fs::exists(dst / "new"));  // the rest of the sync goes on
    }
    EXPECT_EQ(r.out.find("- "), std::string::npos) << r.out;  // no deletion is traced
  }
  // A limit that is no count stops before anything happens.
  put(dst / "extra1", "x");
  Result bad = sync({"param=max_delete=1x"});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_TRUE(fs::exists(dst / "extra1"));
}

// The root's deletions fit, a subdirectory's do not: the first go, the
// rest stay, and the closing line says both.
TEST_F(ReportE2E, MaxDeleteKeepsWhatALaterDirectoryWouldDelete) {
  fs::remove_all(dst / "gone");
  put(dst / "sub/extra3", "z");
  Result r = sync({"param=max_delete=1", "flag=summary"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.ends_with("warning: max_delete=1: this sync would delete 3 entries; 1 deleted, 2 kept\n")) << r.err;
  EXPECT_NE(r.err.find("\nkept       2 entries that max_delete did not let go\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dst / "extra1"));
  EXPECT_TRUE(fs::exists(dst / "sub/extra2") && fs::exists(dst / "sub/extra3"));
}

// Towards a daemon the directory is one entry: the server removes it whole.
TEST_F(ReportE2E, MaxDeleteTowardsADaemon) {
  e2e::Server server(tmp.path() + "/served", tmp.path() + "/users.ini");
  const fs::path served = fs::path(tmp.path()) / "served";
  fs::copy(dst, served / "dst", fs::copy_options::recursive);
  const std::string url = server.url("/dst");
  Result r = e2e::zidi({"mode=sync", "param=max_delete=1", "if=" + src.string(), "of=" + url});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(r.err.ends_with("warning: max_delete=1: this sync would delete 3 entries; nothing deleted\n")) << r.err;
  EXPECT_TRUE(fs::exists(served / "dst/extra1") && fs::exists(served / "dst/gone/a"));
  r = e2e::zidi({"mode=sync", "param=max_delete=3", "if=" + src.string(), "of=" + url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::rsync_diff(src, served / "dst", {"--no-o", "--no-g"}), "");
}

}  // namespace
