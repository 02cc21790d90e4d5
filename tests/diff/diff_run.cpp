// One case of the differential test and the rig it runs on (diff_run.h).
#include "diff/diff_run.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "diff/diff_fs.h"
#include "diff/diff_oracle.h"
#include "e2e/e2e_remote.h"

namespace difft {

namespace {

constexpr int kRunMs = 90000;

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The trace lines one output has and the other lacks.
std::vector<std::string> trace_diff(const std::string& dry, const std::string& real) {
  std::vector<std::string> a = sorted_lines(dry), b = sorted_lines(real), out;
  std::vector<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  for (const auto& l : only_a) out.push_back("dry run only: " + shown(l));
  for (const auto& l : only_b) out.push_back("real run only: " + shown(l));
  return out;
}

// rsync's own comparison, in the form the mode allows; lines it prints
// are differences.
std::vector<std::string> rsync_check(const CaseSetup& setup, const Side& src, const Side& dst, bool conflicts) {
  // rsync's own path limit is below 4096 bytes: the chain of long names is
  // left to the oracle's walk.
  std::vector<std::string> args{"-aniHX", "--numeric-ids", "--exclude=OVER*", "--exclude=/deep"};
  const bool sync = is_sync_mode(setup.mode);
  bool only_new = false;
  if (setup.fresh || sync) {
    args.push_back("--delete");
    // sync keeps the old bytes of a file of equal size and time: only the
    // content-comparing modes are checked byte for byte.
    if (setup.mode != "sync" || setup.fresh) args.push_back("-c");
  } else {
    if (conflicts) return {};
    args.push_back("--ignore-existing");
    only_new = true;
  }
  args.push_back(src.view + "/");
  args.push_back(dst.view + "/");
  e2e::Result r = e2e::run_bin("/usr/bin/rsync", args);
  std::vector<std::string> out;
  if (r.status != 0) out.push_back("rsync exited " + std::to_string(r.status) + ": " + shown(r.err.substr(0, 300)));
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (only_new && l.find("+++++++") == std::string::npos) continue;
    if (!sync && l.size() > 3 && l.substr(l.size() - 3) == " ./") continue;  // a copy keeps the root's mode
    out.push_back("rsync: " + shown(l));
  }
  return out;
}

// The destination root as the trace lines show it: the local path, or the
// path part of a daemon's URL.
std::string trace_root(const Side& dst) {
  const size_t scheme = dst.arg.find("://");
  if (scheme == std::string::npos) return dst.view;
  const size_t path = dst.arg.find('/', scheme + 3);
  return path == std::string::npos ? std::string() : dst.arg.substr(path);
}

bool same_entry(const Entry& a, const Entry& b) {
  return a.kind == b.kind && a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.mtime == b.mtime &&
         a.size == b.size && a.digest == b.digest && a.target == b.target && a.xattrs == b.xattrs &&
         a.inode == b.inode && a.nlink == b.nlink;
}

// A sync names only what it changes: a trace line of an entry (not a
// directory, not a deletion) that the run left exactly as it was, inode
// included, is a line too many.
std::vector<std::string> listed_unchanged(const std::string& trace, const Side& dst, const Tree& before,
                                          const Tree& after) {
  const std::string root = trace_root(dst) + "/";
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    if (l.size() < 2 + root.size() || l[0] == '-' || l.back() == '/' || l.compare(2, root.size(), root) != 0) continue;
    const std::string rel = l.substr(2 + root.size());
    // A trace line ends at a line feed in a name: "rel" may be only the
    // first line of a longer name.
    const auto longer = after.lower_bound(rel + "\n");
    if (longer != after.end() && longer->first.compare(0, rel.size() + 1, rel + "\n") == 0) continue;
    const auto b = before.find(rel);
    const auto a = after.find(rel);
    if (b != before.end() && a != after.end() && same_entry(b->second, a->second)) {
      out.push_back("file_ops: listed, yet left as it was: " + shown(l));
    }
  }
  return out;
}

std::string quoted(const std::vector<std::string>& args) {
  std::string s = "zidi";
  for (const std::string& a : args) {
    s += " '";
    for (char c : a) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += "'";
  }
  return s;
}

}  // namespace

const char* name_of(Direction d) {
  switch (d) {
    case Direction::local:
      return "local";
    case Direction::push:
      return "push";
    case Direction::pull:
      return "pull";
    default:
      return "remote_to_remote";
  }
}

std::string CaseSetup::title() const {
  return mode + " " + name_of(direction) + (fresh ? " fresh" : " changed");
}

Rig::Rig() {
  const char* keep = getenv("ZIDI_DIFF_KEEP");
  keep_ = keep != nullptr && *keep != '\0';
  char tmpl[] = "/tmp/zidi_diff_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  top_ = tmpl;
  // Backup daemons keep set-ID bits only when told to: these are.
  a_ = std::make_unique<e2e::Server>(top_ + "/srv_a", top_ + "/users.ini", 0, std::vector<std::string>{"allow_setid=1"});
  b_ = std::make_unique<e2e::Server>(top_ + "/srv_b", top_ + "/users.ini", 0, std::vector<std::string>{"allow_setid=1"});
  if (keep_) printf("differential: trees kept in %s\n", top_.c_str());
}

Rig::~Rig() {
  a_.reset();
  b_.reset();
  if (!keep_) remove_tree(top_);
}

std::pair<Side, Side> Rig::sides(Direction d) const {
  switch (d) {
    case Direction::local:
      return {{top_ + "/local/src", top_ + "/local/src"}, {top_ + "/local/dst", top_ + "/local/dst"}};
    case Direction::push:
      return {{top_ + "/push/src", top_ + "/push/src"}, {a_->url("/push"), top_ + "/srv_a/push"}};
    case Direction::pull:
      return {{a_->url("/pull"), top_ + "/srv_a/pull"}, {top_ + "/pull/dst", top_ + "/pull/dst"}};
    default:
      return {{a_->url("/r2r"), top_ + "/srv_a/r2r"}, {b_->url("/r2r"), top_ + "/srv_b/r2r"}};
  }
}

CaseResult run_case(const Rig& rig, const CaseSetup& setup) {
  CaseResult res;
  const auto [src, dst] = rig.sides(setup.direction);
  remove_tree(src.view);
  remove_tree(dst.view);
  build_tree(src.view, setup.seed, setup.cfg);
  change_source(src.view, setup.seed, setup.cfg);
  if (!setup.fresh) {
    GenConfig old = setup.cfg;
    old.past_limit = false;
    build_tree(dst.view, setup.seed, old);
    change_destination(dst.view, setup.seed, old);
  }
  const Tree s = snapshot(src.view);
  const Tree d = snapshot(dst.view);
  const std::string bs = "bs=" + std::to_string(setup.cfg.bs);
  const std::vector<std::string> dry_args{"mode=" + setup.mode, "flag=hardlinks,xattr,dry_run", bs, "if=" + src.arg,
                                          "of=" + dst.arg};
  const std::vector<std::string> real_args{"mode=" + setup.mode, "flag=hardlinks,xattr,file_ops", bs,
                                           "if=" + src.arg, "of=" + dst.arg};
  res.repeat = quoted(dry_args) + "\n" + quoted(real_args);
  const char* prepare = getenv("ZIDI_DIFF_PREPARE");
  if (prepare != nullptr && *prepare != '\0') {
    printf("prepared: %s\n%s\n", setup.title().c_str(), res.repeat.c_str());
    return res;
  }
  auto fault = [&](const std::string& what) { res.faults.push_back(what); };

  const e2e::Result dry = e2e::zidi(dry_args, kRunMs);
  for (const std::string& f : unchanged(d, snapshot(dst.view))) fault("dry run changed the destination: " + f);
  const e2e::Result real = e2e::zidi(real_args, kRunMs);
  const Tree after = snapshot(dst.view);
  for (const std::string& f : unchanged(s, snapshot(src.view))) fault("the source changed: " + f);

  const Verdict v = judge(setup.mode, s, d, after, setup.cfg.bs);
  if (v.statuses.count(real.status) == 0) {
    std::string want;
    for (int st : v.statuses) want += (want.empty() ? "" : " or ") + std::to_string(st);
    fault("exit status " + std::to_string(real.status) + ", want " + want + "; stderr: " + shown(real.err.substr(0, 400)));
  }
  if (dry.status != real.status) {
    fault("dry run exit status " + std::to_string(dry.status) + ", real run " + std::to_string(real.status));
  }
  for (const std::string& f : trace_diff(dry.out, real.out)) fault("file_ops: " + f);
  if (real.out.empty() && !unchanged(d, after).empty()) fault("file_ops: no line, yet the destination changed");
  if (is_sync_mode(setup.mode)) {
    for (const std::string& f : listed_unchanged(real.out, dst, d, after)) fault(f);
  }
  for (const std::string& f : v.faults) fault(f);
  for (const std::string& f : rsync_check(setup, src, dst, v.conflicts)) fault(f);
  return res;
}

}  // namespace difft
