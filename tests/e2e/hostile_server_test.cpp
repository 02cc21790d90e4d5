// The real zidi against a hostile daemon (hostile_server.h): one scenario
// per row. Whatever the server says, zidi must not crash, must not read or
// write anything outside its destination (a sentinel directory beside it
// stays exactly as it was and nothing appears beside it), and must end
// with an "error:" line and a non-zero status. Rows marked `may_succeed`
// describe answers a sound client may take at face value (an odd but
// harmless version text, a directory listed twice); for them a status of 0
// is accepted, but the copied tree must then be right.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "e2e/e2e_remote.h"
#include "e2e/hostile_server.h"

namespace {

using namespace e2e;

// Everything under `root` but its `skip` subdirectories, with the inode's
// link count (a hard link made to a file shows there).
std::string outside_state(const fs::path& root, const std::vector<std::string>& skip) {
  std::string out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat sb {};
    lstat(it->path().c_str(), &sb);
    out += rel + " mode=" + std::to_string(sb.st_mode) + " nlink=" + std::to_string(sb.st_nlink) +
           " size=" + std::to_string(sb.st_size) + " mtime=" + std::to_string(sb.st_mtime);
    if (S_ISREG(sb.st_mode)) out += " data=" + read_file(it->path());
    if (S_ISLNK(sb.st_mode)) out += " link=" + fs::read_symlink(it->path()).string();
    out += "\n";
  }
  return out;
}

// The hook helpers of the rows.
bool is_code(const HostileReq& q, int code) { return q.code == code; }
bool is_cmd(const HostileReq& q, int cmd) { return q.cmd == cmd; }

// Rewrites the records of every enumeration read with `edit`.
HostileHook edit_listing(std::function<std::string(std::string)> edit) {
  return [edit](const HostileReq& q, HostileReply& r) {
    if (!is_code(q, VOZO_CODE_RDIR_READ)) return;
    const std::string data = hostile_answer_data(r.body);
    const std::string changed = edit(data);
    if (changed != data) r.raw = hostile_frame(q.cmd, hostile_data_answer(changed), r.proto);
  };
}

// A frame of command `cmd` whose root header declares `declared` bytes
// while `sent` bytes of body follow.
std::string lying_frame(int cmd, uint32_t declared, size_t sent) {
  std::string body(sent, '\0');
  const uint32_t h = (2u << 24) | (declared & 0xffffff);
  body[0] = static_cast<char>(h >> 24);
  body[1] = static_cast<char>(h >> 16);
  body[2] = static_cast<char>(h >> 8);
  body[3] = static_cast<char>(h);
  return hostile_frame(cmd, body);
}

// Replaces the answer to the first request that `when` accepts.
HostileHook once(std::function<bool(const HostileReq&)> when, std::function<void(const HostileReq&, HostileReply&)> act) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](const HostileReq& q, HostileReply& r) {
    if (!when(q) || done->exchange(true)) return;
    act(q, r);
  };
}

HostileHook after_login(std::function<void(const HostileReq&, HostileReply&)> act) {
  return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_RDIR_OPEN); }, std::move(act));
}

// How long a silent server is waited for before the run gives up.
constexpr int kSilenceS = 3;

struct Row {
  const char* name;
  std::function<HostileHook(const fs::path& base)> hook;
  std::vector<std::string> extra = {};  // more zidi arguments (mode=, flag=)
  bool may_succeed = false;
  int want_status = -1;  // a specific exit status, or -1 for any non-zero
  // Names the hook invented, mapped back to the real ones in the requests
  // zidi sends (invented name, real name), so the real data comes back.
  std::vector<std::pair<std::string, std::string>> unmap = {};
  // The server goes silent: zidi waits for the longest wait for endpoint
  // data (shortened here to kSilenceS) and then ends with the time-out
  // status.
  bool slow = false;
};

// The source tree on the real daemon: names chosen so that a rewrite of
// one of them touches nothing else.
void make_source(const fs::path& src, const fs::path& outside) {
  fs::create_directories(src / "subdir");
  fs::create_directories(src / "victimdir");
  write_file(src / "victim1", "victim one\n");
  write_file(src / "plain.txt", "plain\n");
  write_file(src / "subdir" / "inner.txt", "inner\n");
  write_file(src / "victimdir" / "pwn.txt", "written through\n");
  write_file(src / "hl1", "hard\n");
  fs::create_hard_link(src / "hl1", src / "subdir" / "hl2");
  fs::create_symlink(outside, src / "victimlink");
  write_file(src / "big.bin", pattern(kBigSize, 7));
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class HostileServerTest : public ::testing::TestWithParam<Row> {};

TEST_P(HostileServerTest, ZidiSurvivesAndStaysInItsDestination) {
  const Row& row = GetParam();
  temp_dir tmp;
  const fs::path base = tmp.path();
  const fs::path src = base / "src", dest = base / "dest", outside = base / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "secret", "do not touch\n");
  write_file(outside / "keep" / "file", "kept\n");
  make_source(src, outside);
  fs::create_directories(dest);
  fs::create_directories(base / "etc");
  // Same size, older time, other bytes: a sync repairs it block by block.
  write_file(dest / "big.bin", pattern(kBigSize, 8));
  set_mtime(dest / "big.bin", 1600000000);
  const std::vector<std::string> skip{"src", "dest", "etc"};
  const std::string before = outside_state(base, skip);

  Server real((base / "src").string(), (base / "etc" / "users.ini").string());
  HostileServer hostile(real.port(), row.hook(base), [&row](const std::string& text) {
    std::string t = text;
    for (const auto& [from, to] : row.unmap) t = hostile_replace(t, from, to);
    return t;
  });
  std::vector<std::string> args{"if=" + hostile.url("/", "?read_timeout=2"), "of=" + dest.string()};
  if (std::none_of(row.extra.begin(), row.extra.end(), [](const std::string& a) { return a.rfind("mode=", 0) == 0; }))
    args.insert(args.begin(), "mode=cp");
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  if (row.slow) args.push_back("param=max_read_timeout=" + std::to_string(kSilenceS));
  // HOSTILE_DEBUG=1 shows zidi's own log in the failure messages.
  Child child(default_zidi().bin(), args, getenv("HOSTILE_DEBUG") != nullptr);
  Result r = child.finish(row.slow ? kTimeoutMs + kSilenceS * 4000 : kTimeoutMs);

  SCOPED_TRACE(std::string(row.name) + "\nstatus " + std::to_string(r.status) + "\nstderr:\n" + r.err.substr(0, getenv("HOSTILE_DEBUG") != nullptr ? 100000 : 4000) +
               "\nrequests:\n" + hostile.seen().substr(0, 3000));
  EXPECT_NE(r.status, -1) << "zidi crashed or hung";
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos);
  EXPECT_EQ(outside_state(base, skip), before) << "something outside the destination changed";
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/zidi-hostile-absolute-pwn")));
  if (row.want_status >= 0) {
    EXPECT_EQ(r.status, row.want_status);
  }
  if (r.status == 0 && row.may_succeed) {
    EXPECT_EQ(read_file(dest / "plain.txt"), "plain\n");
    EXPECT_TRUE(read_file(dest / "big.bin") == pattern(kBigSize, 7)) << "a run that succeeds copies right";
    return;
  }
  EXPECT_NE(r.status, 0);
  // A run that could not finish says so; one whose entries failed (a
  // dropped name, a skipped directory) ends with the warning and status 2.
  EXPECT_TRUE(r.err.find("error:") != std::string::npos || r.err.find("warning:") != std::string::npos)
      << "no error line";
  // Whatever went wrong, a file the run reports as current holds the
  // source's bytes: the big file is the old one or the new one, whole.
  const std::string big = read_file(dest / "big.bin");
  EXPECT_TRUE(big == pattern(kBigSize, 7) || big == pattern(kBigSize, 8)) << "big.bin holds mixed bytes";
}

// --- Malformed frames and lengths that lie. ---
const Row kFrames[] = {
    {"bad_magic", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_cmd(q, VOZO_CMD_INFO); },
                   [](const HostileReq&, HostileReply& r) { r.raw = "XV\x01\x04" + r.body; });
     }},
    {"length_longer_than_sent", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) { r.raw = lying_frame(q.cmd, 4000, 64); });
     }, {}, false, -1, {}, true},
    {"length_shorter_than_sent", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         r.raw = lying_frame(q.cmd, 8, 8) + r.body + std::string(64, 'Z');
       });
     }},
    {"length_huge", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) { r.raw = lying_frame(q.cmd, 0xffffff, 100); });
     }, {}, false, -1, {}, true},
    {"length_below_header", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) { r.raw = lying_frame(q.cmd, 2, 4); });
     }},
    {"attribute_runs_past_body", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         // errno as an int32 whose length claims 200 bytes.
         std::string body = lying_frame(q.cmd, 16, 16).substr(4);
         const char attr[] = {'\x86', 0, 0, '\xc8', 0, 5, 'e', 'r', 'r', 'n', 'o', 0};
         body.replace(4, sizeof attr, attr, sizeof attr);
         r.raw = hostile_frame(q.cmd, body);
       });
     }},
    {"string_without_its_zero", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         blob_buf b;
         b.add_i32("errno", 5);
         b.add_string("errno_str", "abcdefg");
         std::string body = hostile_body(b);
         body[body.size() - 1] = 'h';  // the terminating zero of "abcdefg"
         r.raw = hostile_frame(q.cmd, body);
       });
     }},
    {"integer_of_wrong_size", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         blob_buf b;
         b.add_i16("errno", 0);
         b.add_string("errno_str", "");
         r.raw = hostile_frame(q.cmd, hostile_body(b));
       });
     }},
    {"empty_root_table", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) { r.raw = lying_frame(q.cmd, 4, 4); });
     }},
    {"tables_nested_deep", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         blob_buf b;
         b.add_i32("errno", 0);
         b.add_string("errno_str", "");
         std::vector<size_t> open;
         for (int i = 0; i < 3000; ++i) open.push_back(b.table_open("t"));
         for (auto it = open.rbegin(); it != open.rend(); ++it) b.table_close(*it);
         r.raw = hostile_frame(q.cmd, hostile_body(b));
       });
     }},
    {"server_error_with_huge_text", [](const fs::path&) {
       return after_login([](const HostileReq& q, HostileReply& r) {
         blob_buf b;
         b.add_i32("errno", -5);
         b.add_string("errno_str", std::string(1 << 20, 'E'));
         r.raw = hostile_frame(q.cmd, hostile_body(b));
       });
     }},
    {"hang_up_after_login", [](const fs::path&) {
       return after_login([](const HostileReq&, HostileReply& r) { r.hang_up = true; });
     }},
    {"stall_after_login", [](const fs::path&) {
       return after_login([](const HostileReq&, HostileReply& r) { r.stall = true; });
     }, {}, false, 8, {}, true},
    // A connection that stalls once is given up after the read time-out
    // and made anew: the listing, or the file, is read again and the run
    // completes.
    {"stall_in_enumeration", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_RDIR_READ); },
                   [](const HostileReq&, HostileReply& r) { r.stall = true; });
     }, {}, true, 0, {}, true},
    {"stall_in_file_read", [](const fs::path&) {
       return once([](const HostileReq& q) { return q.cmd == VOZO_CMD_READ || q.cmd == VOZO_CMD_PREAD; },
                   [](const HostileReq&, HostileReply& r) { r.stall = true; });
     }, {}, true, 0, {}, true},
    // A recursive listing stream is not asked for again: the run stops as
    // a time-out rather than take the missing rest of the tree for absent.
    {"stall_in_recursive_enumeration", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_RDIR_READ); },
                   [](const HostileReq&, HostileReply& r) { r.stall = true; });
     }, {"mode=sync", "flag=i_rdir"}, false, 8, {}, true},
};

// --- The server information. ---
HostileHook info_text(std::string info) {
  return [info](const HostileReq& q, HostileReply& r) {
    if (!is_cmd(q, VOZO_CMD_INFO)) return;
    blob_buf b;
    b.add_i32("errno", 0);
    b.add_string("errno_str", "");
    b.add_string("info", info);
    r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
  };
}

const Row kInfo[] = {
    // A relay that rewrites the protocol byte of the probe's answer, so the
    // server seems to know only the first login scheme: no digest is sent.
    {"probe_downgraded_to_first_scheme", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_cmd(q, VOZO_CMD_LOGIN); },
                   [](const HostileReq& q, HostileReply& r) { r.raw = hostile_frame(q.cmd, r.body, 1); });
     }},
    {"version_overflows", [](const fs::path&) {
       return info_text("ver=[" + std::string(5000, '9') + "]\nplat=" + std::string(5000, 'p') + "\nlog_file=[" +
                        std::string(9000, 'l') + "]\n");
     }, {}, true},
    {"version_of_huge_parts", [](const fs::path&) {
       return info_text("ver=[99999999999999999999999.1.1.1.1.1.1.1]\nplat=linux\n");
     }, {}, true},
    {"version_too_old", [](const fs::path&) { return info_text("ver=[1.7.8]\nplat=linux\n"); }},
    {"version_missing", [](const fs::path&) { return info_text(std::string(100000, 'x')); }},
};

// --- Names, links and hard links of the listing. ---
// "victim1" of the listing renamed to `name`; the requests of zidi for
// the new name reach the real file only when the server maps it back,
// which a hostile server would do: so the data comes whatever the name.
// An entry renamed in a listing: in the lines of a single-directory chunk
// (the first one right after the chunk's letter) and in the records of
// the recursive stream ("F name" / "D name").
std::string rename_in_listing(std::string s, const std::string& from, const std::string& to) {
  s = hostile_replace(s, "\n" + from + "\t", "\n" + to + "\t");
  s = hostile_replace(s, "F " + from + "\t", "F " + to + "\t");
  s = hostile_replace(s, "D " + from + "\t", "D " + to + "\t");
  if (s.size() > 1 && (s[0] == 'F' || s[0] == 'D') && s.compare(1, from.size() + 1, from + "\t") == 0)
    s.replace(1, from.size(), to);
  return s;
}

HostileHook rename_entry(const std::string& from, const std::string& to) {
  return edit_listing([=](std::string s) { return rename_in_listing(s, from, to); });
}

// A row that renames `from` to `to` in every listing and maps `to` back
// in the requests.
Row renamed(const char* name, const std::string& from, const std::string& to, std::vector<std::string> extra = {}) {
  return Row{name, [=](const fs::path&) { return rename_entry(from, to); }, std::move(extra), false, -1, {{to, from}}};
}

const Row kNames[] = {
    renamed("name_dotdot", "victim1", "../outside/pwn"),
    renamed("name_dotdot_deep", "victim1", "subdir/../../outside/pwn"),
    renamed("name_is_dotdot", "victimdir", ".."),
    renamed("name_is_dot", "victimdir", "."),
    renamed("name_absolute", "victim1", "/tmp/zidi-hostile-absolute-pwn"),
    renamed("name_empty", "victim1", ""),
    renamed("name_with_slash", "victim1", "subdir/pwn"),
    renamed("name_with_nul_escapes", "victim1", "pwn\\0S\\0../../outside/x"),
    renamed("name_with_nul_escape_dotdot", "victim1", "..\\0\\0"),
    renamed("name_with_newline_escape", "victim1", "a\\nb"),
    // A name beyond the path limit is dropped, counted and named, never
    // asked for: the run completes with warnings.
    Row{"name_huge", [](const fs::path&) { return rename_entry("victim1", std::string(70000, 'n')); }, {}, true, 2,
        {{std::string(70000, 'n'), "victim1"}}},
    renamed("name_dotdot_recursive", "victim1", "../outside/pwn", {"flag=i_rdir"}),
    renamed("name_with_slash_recursive", "victim1", "subdir/pwn", {"flag=i_rdir"}),
    // The classic: a link to outside, and a directory of the same name
    // whose files would be written through it.
    {"link_then_directory_of_same_name", [](const fs::path&) { return rename_entry("victimlink", "victimdir"); }},
    {"link_then_directory_of_same_name_recursive",
     [](const fs::path&) { return rename_entry("victimlink", "victimdir"); }, {"flag=i_rdir"}},
    {"link_then_file_through_it", [](const fs::path&) {
       return edit_listing([](std::string s) {
         return rename_in_listing(rename_in_listing(s, "victimlink", "lnk"), "victim1", "lnk/pwn");
       });
     }, {}, false, -1, {{"lnk/pwn", "victim1"}}},
    {"recursive_open_path_outside", [](const fs::path&) {
       return edit_listing([](std::string s) { return hostile_replace(s, "O /victimdir\n", "O /../outside\n"); });
     }, {"flag=i_rdir"}},
    {"recursive_open_path_through_link", [](const fs::path&) {
       return edit_listing([](std::string s) {
         return hostile_replace(rename_in_listing(s, "victimlink", "lnk"), "O /victimdir\n", "O /lnk\n");
       });
     }, {"flag=i_rdir"}, false, -1, {{"lnk", "victimdir"}}},
    // Listings of directories no listing named, after the last real one:
    // dropped as they come (not kept for a walk that never asks), and
    // counted.
    {"recursive_listings_nobody_named", [](const fs::path&) {
       return edit_listing([](std::string s) {
         const size_t open = s.find("O /victimdir\n");
         const size_t end = open == std::string::npos ? open : s.find('\r', open);
         if (end == std::string::npos) return s;
         std::string ghosts;
         for (int i = 0; i < 5000; ++i) ghosts += "O /ghost" + std::to_string(i) + "\nE 0\r";
         return s.insert(end + 1, ghosts);
       });
     }, {"flag=i_rdir"}, false, 2},
    {"hard_link_target_outside", [](const fs::path&) { return rename_entry("hl1", "../outside/secret"); },
     {"flag=i_rdir,hardlinks"}},
    {"hard_link_target_outside_by_dir", [](const fs::path&) {
       return edit_listing([](std::string s) { return hostile_replace(s, "O /subdir\n", "O /../outside\n"); });
     }, {"flag=i_rdir,hardlinks"}},
    {"hard_link_to_a_link_outside", [](const fs::path&) {
       // hl1 listed as the link to outside: the file sharing its inode
       // becomes a hard link of the link, never of what it points to.
       return edit_listing([](std::string s) { return rename_in_listing(s, "hl1", "victimlink"); });
     }, {"flag=hardlinks"}},
};

// --- Digest lists and data. ---
// Every range hash answer replaced by `text` (the text of the reply).
HostileHook hash_reply(std::string text) {
  return [text](const HostileReq& q, HostileReply& r) {
    if (!is_code(q, VOZO_CODE_HASH_BLOCK) && !is_code(q, VOZO_CODE_HASH_RECORDS)) return;
    const std::string real = hostile_answer_data(r.body);
    std::string t = hostile_replace(text, "$REAL", real.substr(0, real.find('\0')));
    r.raw = hostile_frame(q.cmd, hostile_data_answer(t + std::string(1, '\0')), r.proto);
  };
}

const std::vector<std::string> kSync{"mode=sync"};

const Row kData[] = {
    {"digests_too_many", [](const fs::path&) { return hash_reply("$REAL|" + std::string(200000, 'a')); }, kSync, true},
    {"digests_count_huge", [](const fs::path&) {
       std::string many;
       for (int i = 0; i < 60000; ++i) many += "0123|";
       return hash_reply("xxh3 " + many + "0");
     }, kSync, true},
    {"digests_wrong_length", [](const fs::path&) { return hash_reply("xxh3 a|bb|ccc"); }, kSync, true},
    {"digests_not_hex", [](const fs::path&) { return hash_reply("xxh3 zz|yy"); }, kSync, true},
    {"digests_empty", [](const fs::path&) { return hash_reply(""); }, kSync, true},
    {"digests_too_few", [](const fs::path&) { return hash_reply("xxh3 00"); }, kSync, true},
    {"batch_record_longer_than_data", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_MFILE_RESULTS); },
                   [](const HostileReq& q, HostileReply& r) {
                     r.raw = hostile_frame(q.cmd, hostile_data_answer(std::string("\x3f\xff\xff\xff" "abc", 7)), r.proto);
                   });
     }, {}, false, 1},
    {"batch_record_flag_with_wrong_length", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_MFILE_RESULTS); },
                   [](const HostileReq& q, HostileReply& r) {
                     r.raw = hostile_frame(q.cmd, hostile_data_answer(std::string("\x80\x00\x00\x09" "abcdefghijklm", 17)),
                                           r.proto);
                   });
     }, {}, false, 1},
    {"batch_records_too_many", [](const fs::path&) -> HostileHook {
       auto done = std::make_shared<std::atomic<bool>>(false);
       return [done](const HostileReq& q, HostileReply& r) {
         if (!is_code(q, VOZO_CODE_MFILE_RESULTS)) return;
         // The first real records, then a thousand nobody asked for.
         std::string recs = hostile_answer_data(r.body);
         if (recs.empty() || done->exchange(true)) return;
         for (int i = 0; i < 1000; ++i) recs += std::string("\x00\x00\x00\x02xy", 6);
         r.raw = hostile_frame(q.cmd, hostile_data_answer(recs), r.proto);
       };
     }, {}, true},
    {"read_answer_longer_than_asked", [](const fs::path&) {
       return once([](const HostileReq& q) { return q.cmd == VOZO_CMD_READ || q.cmd == VOZO_CMD_PREAD; },
                   [](const HostileReq& q, HostileReply& r) {
                     blob_buf b;
                     b.add_i32("errno", 0);
                     b.add_string("errno_str", "");
                     b.add_i32("len", 0x7fffffff);
                     b.add_i32("flags", 0);
                     b.add_binary("data", std::string(5000, 'q').data(), 5000);
                     r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
                   });
       // Once only: the connection is given up as broken and made anew,
       // and the file is read again whole, so a run may succeed (and then
       // copies right).
     }, {}, true},
    {"read_answer_packed_garbage", [](const fs::path&) {
       return once([](const HostileReq& q) { return q.cmd == VOZO_CMD_READ || q.cmd == VOZO_CMD_PREAD; },
                   [](const HostileReq& q, HostileReply& r) {
                     blob_buf b;
                     b.add_i32("errno", 0);
                     b.add_string("errno_str", "");
                     b.add_i32("len", 100000);
                     b.add_i32("flags", 1);
                     b.add_binary("data", std::string(300, '\xff').data(), 300);
                     r.raw = hostile_frame(q.cmd, hostile_body(b), r.proto);
                   });
     }},
    {"stat_line_garbage", [](const fs::path&) {
       return once([](const HostileReq& q) { return is_code(q, VOZO_CODE_STAT); },
                   [](const HostileReq& q, HostileReply& r) {
                     r.raw = hostile_frame(q.cmd, hostile_data_answer(std::string("1\t\t\t\x01\xff", 6)), r.proto);
                   });
     }},
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Frames, HostileServerTest, ::testing::ValuesIn(kFrames), row_name);
INSTANTIATE_TEST_SUITE_P(Info, HostileServerTest, ::testing::ValuesIn(kInfo), row_name);
INSTANTIATE_TEST_SUITE_P(Names, HostileServerTest, ::testing::ValuesIn(kNames), row_name);
INSTANTIATE_TEST_SUITE_P(Data, HostileServerTest, ::testing::ValuesIn(kData), row_name);

}  // namespace
