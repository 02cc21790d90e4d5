// The expectations of each mode (see diff_oracle.h) and their comparison
// with the destination a run left.
#include "diff/diff_oracle.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "diff/diff_gen.h"

namespace difft {

namespace {

// What one path of the destination must look like.
struct Want {
  const Entry* shape = nullptr;              // kind, content, link target
  std::vector<const Entry*> content_alt;     // other contents accepted
  const Entry* meta = nullptr;               // mode and owner (null: not checked)
  const Entry* meta_alt = nullptr;           // a second accepted mode and owner
  std::vector<long long> times;              // accepted times (empty: not checked)
  enum Xattr { kExact, kSuperset, kOldOrSuperset } xrule = kExact;
  const Entry* xsrc = nullptr;               // the xattrs required
  const Entry* xold = nullptr;               // kOldOrSuperset: the old ones
  std::string group;                         // hard-link group ("" alone)
  bool strict_group = false;                 // no link to any other group
  const Entry* holes = nullptr;              // the source entry whose holes must survive
};

std::string key_of(const std::string& p) { return p.empty() ? "." : p; }

std::string group_of(const char side, const Entry& e) {
  if (e.kind != 'f' || e.nlink < 2) return std::string();
  return std::string(1, side) + std::to_string(e.inode);
}

long long diff_abs(long long a, long long b) { return std::llabs(a - b); }

bool same_xattrs_superset(const Entry& want, const Entry& got) {
  for (const auto& [k, v] : want.xattrs) {
    auto it = got.xattrs.find(k);
    if (it == got.xattrs.end() || it->second != v) return false;
  }
  return true;
}

// How far apart two modification times may be and still count as equal:
// the file systems the test runs on keep fine times, so whole seconds are
// compared exactly.
// Attributes are entries of their own to a copy mode: it adds the ones the
// destination lacks and keeps or replaces (by its rule) the ones it has,
// never deleting one.
bool merged_xattrs(const Entry& src, const Entry& old, const Entry& got) {
  for (const auto& [k, v] : got.xattrs) {
    auto s = src.xattrs.find(k);
    auto o = old.xattrs.find(k);
    const bool from_src = s != src.xattrs.end() && s->second == v;
    const bool from_old = o != old.xattrs.end() && o->second == v;
    if (!from_src && !from_old) return false;
  }
  for (const auto& [k, v] : src.xattrs) {
    if (got.xattrs.count(k) == 0) return false;
  }
  for (const auto& [k, v] : old.xattrs) {
    if (got.xattrs.count(k) == 0) return false;
  }
  return true;
}

constexpr long long kTimeWindow = 0;

// A regular file of one name on both sides that a size/date comparison
// takes as current.
bool current_by_size_date(const Entry& s, const Entry& d) {
  if (s.kind != d.kind) return false;
  if (s.kind == 'f' && s.size != d.size) return false;
  if (s.kind == 'l' && s.target != d.target) return false;
  return diff_abs(s.mtime, d.mtime) <= kTimeWindow;
}

Want follow_source(const Entry& s, bool sync) {
  Want w;
  w.shape = &s;
  w.meta = &s;
  w.times = {s.mtime};
  w.xrule = sync ? Want::kExact : Want::kSuperset;
  w.xsrc = &s;
  w.group = group_of('S', s);
  w.strict_group = true;
  w.holes = &s;
  return w;
}

Want keep_old(const Entry& d) {
  Want w;
  w.shape = &d;
  w.meta = &d;
  w.times = {d.mtime};
  w.xrule = Want::kExact;
  w.xsrc = &d;
  w.group = group_of('D', d);
  return w;
}

// A kept entry that takes the source's metadata.
Want current(const Entry& s, const Entry& d, bool sync) {
  Want w = follow_source(s, sync);
  w.shape = &s;
  if (s.kind == 'f') {
    w.shape = &d;  // the old bytes stay, or a new peer's when the name joined a group
    if ((s.nlink > 1) != (d.nlink > 1)) w.content_alt = {&s};
  }
  w.times = {s.mtime, d.mtime};
  if (!sync) {
    w.xrule = Want::kOldOrSuperset;
    w.xold = &d;
  }
  w.holes = nullptr;
  return w;
}

class Judge {
 public:
  Judge(const std::string& mode, const Tree& src, const Tree& before, long long bs)
      : mode_(mode), src_(src), before_(before), bs_(bs) {}

  Verdict run(const Tree& after) {
    Verdict v;
    bool warned = false, loose = false, conflict = false;
    for (const auto& [p, e] : src_) {
      if (past_limit(p)) warned = true;
    }
    if (is_sync_mode(mode_)) {
      expect_sync();
    } else {
      expect_copy(&conflict, &loose);
    }
    admit_kept_peers();
    v.conflicts = conflict || loose;
    warned = warned || conflict;
    if (warned) v.statuses = {2};
    else v.statuses = {0};
    if (loose) v.statuses.insert({0, 2});
    compare(after, &v.faults);
    return v;
  }

 private:
  void expect_sync() {
    for (const auto& [p, s] : src_) {
      if (past_limit(p)) continue;
      auto d = before_.find(p);
      if (mode_ == "sync" && d != before_.end() && s.kind == 'f' && current_by_size_date(s, d->second)) {
        want_[p] = current(s, d->second, true);
        kept_bytes_.insert(p);
      } else {
        want_[p] = follow_source(s, true);
      }
    }
    for (const auto& [p, d] : before_) {
      if (past_limit(p)) want_[p] = keep_old(d);  // the destination cannot list it either
    }
  }

  void expect_copy(bool* warned, bool* loose) {
    for (const auto& [p, d] : before_) want_[p] = keep_old(d);
    std::set<std::string> blocked;
    // The root first: names may sort before ".".
    auto root = src_.find(".");
    if (root != src_.end()) {
      Want w = follow_source(root->second, false);
      auto d = before_.find(".");
      w.meta = nullptr;  // a copy leaves an existing root's mode and owner alone
      if (d != before_.end()) {
        w.xrule = Want::kOldOrSuperset;
        w.xold = &d->second;
      }
      want_["."] = w;
    }
    for (const auto& [p, s] : src_) {
      if (past_limit(p) || p == ".") continue;
      const std::string parent = key_of(parent_of(p));
      auto par = want_.find(parent);
      if (blocked.count(parent) != 0 || par == want_.end() || par->second.shape->kind != 'd') {
        blocked.insert(p);
        continue;
      }
      auto dit = before_.find(p);
      if (dit == before_.end()) {
        Want w = follow_source(s, false);
        if (mode_ == "copy_no_overwrite" && s.nlink > 1) {
          w.content_alt = peers_kept(s);
          w.group.clear();
          // Linked to a kept peer, the name shares that file, and with it
          // the peer's time, mode, owner and xattrs, which the mode keeps.
          for (const Entry* peer : w.content_alt) w.times.push_back(peer->mtime);
          if (!w.content_alt.empty()) {
            w.meta_alt = w.content_alt.front();
            w.xrule = Want::kOldOrSuperset;
            w.xold = w.content_alt.front();
          }
        }
        if (mode_ != "cp") w.strict_group = false;
        want_[p] = w;
        continue;
      }
      const Entry& d = dit->second;
      if (mode_ == "copy_no_overwrite") {
        if (s.kind == 'd' && d.kind != 'd') {
          blocked.insert(p);
          *loose = true;
        }
        if (s.kind == 'd' && d.kind == 'd') want_[p].times.push_back(s.mtime);
        continue;
      }
      if ((s.kind == 'd') != (d.kind == 'd')) {
        if (s.kind == 'd') blocked.insert(p);
        // copy_newer may find the old entry current and need no warning.
        *(mode_ == "copy_newer" ? loose : warned) = true;
        continue;
      }
      if (s.kind == 'd') {
        Want w = follow_source(s, false);
        w.xrule = Want::kOldOrSuperset;
        w.xold = &d;
        want_[p] = w;
        continue;
      }
      bool rewrite = mode_ == "cp";
      if (mode_ == "copy_diff_size_date") rewrite = !current_by_size_date(s, d);
      if (mode_ == "copy_newer") rewrite = s.mtime - d.mtime > kTimeWindow;
      if (rewrite) {
        Want w = follow_source(s, false);
        if (mode_ != "cp") w.strict_group = false;
        want_[p] = w;
      } else if (s.kind == d.kind) {
        Want w = current(s, d, false);
        if (s.kind == 'f') kept_bytes_.insert(p);
        w.strict_group = false;
        if (mode_ == "copy_newer") {
          if (s.kind != 'f') w.shape = &d;
          w.group.clear();  // an entry that is not newer keeps its links as they are
        }
        want_[p] = w;
      } else {
        Want w = keep_old(d);  // copy_newer keeps a newer entry of another kind
        w.meta_alt = &s;
        want_[p] = w;
      }
    }
    // Below a kept directory of the old tree, nothing of the source lands.
  }

  // The names of one source hard-link group end as one file. When the mode
  // keeps the old bytes of one name as current, the others may be linked to
  // it and share those bytes (and, in a copy mode, its old attributes), and
  // the kept name may take a rewritten peer's: any name of the group may
  // hold the source's bytes or a kept peer's.
  void admit_kept_peers() {
    for (const auto& [p, s] : src_) {
      if (s.kind != 'f' || s.nlink < 2) continue;
      auto w = want_.find(p);
      if (w == want_.end() || w->second.shape->kind != 'f') continue;
      if (w->second.shape != &s) w->second.content_alt.push_back(&s);
      for (const auto& [q, e] : src_) {
        if (q == p || e.kind != 'f' || e.inode != s.inode || kept_bytes_.count(q) == 0) continue;
        w->second.content_alt.push_back(&before_.at(q));
        // Linked to the kept peer, the name shares its time (the old one a
        // copy mode may keep) and its attributes, which a copy mode may
        // leave as they were.
        if (!w->second.times.empty()) w->second.times.push_back(before_.at(q).mtime);
        if (!is_sync_mode(mode_) && w->second.xrule == Want::kSuperset) {
          w->second.xrule = Want::kOldOrSuperset;
          w->second.xold = &before_.at(q);
        }
      }
    }
  }

  // The contents a new name of a source group may get: those of its peers
  // the destination keeps.
  std::vector<const Entry*> peers_kept(const Entry& s) {
    std::vector<const Entry*> out;
    for (const auto& [q, e] : src_) {
      if (e.kind != 'f' || e.inode != s.inode || &e == &s) continue;
      auto d = before_.find(q);
      if (d != before_.end() && d->second.kind == 'f') out.push_back(&d->second);
    }
    return out;
  }

  void compare(const Tree& after, std::vector<std::string>* faults) {
    auto fault = [&](const std::string& p, const std::string& what) {
      faults->push_back(shown(p) + ": " + what);
    };
    for (const auto& [p, w] : want_) {
      auto it = after.find(p);
      if (it == after.end()) {
        fault(p, std::string("missing (want kind ") + w.shape->kind + ")");
        continue;
      }
      const Entry& g = it->second;
      if (g.kind != w.shape->kind) {
        fault(p, std::string("kind ") + g.kind + ", want " + w.shape->kind);
        continue;
      }
      if (g.kind == 'f') {
        bool ok = g.size == w.shape->size && g.digest == w.shape->digest;
        for (const Entry* alt : w.content_alt) ok = ok || (g.size == alt->size && g.digest == alt->digest);
        if (!ok) fault(p, "content differs (" + std::to_string(g.size) + " bytes, want " + std::to_string(w.shape->size) + ")");
      }
      if (g.kind == 'l' && g.target != w.shape->target) fault(p, "link target [" + shown(g.target) + "], want [" + shown(w.shape->target) + "]");
      if (w.meta != nullptr) {
        auto meta_ok = [&](const Entry* m) {
          return m != nullptr && (g.kind == 'l' || g.mode == m->mode) && g.uid == m->uid && g.gid == m->gid;
        };
        if (!meta_ok(w.meta) && !meta_ok(w.meta_alt)) {
          char buf[128];
          snprintf(buf, sizeof buf, "mode %o owner %u:%u, want %o %u:%u", g.mode, g.uid, g.gid, w.meta->mode, w.meta->uid, w.meta->gid);
          fault(p, buf);
        }
      }
      if (!w.times.empty()) {
        bool ok = false;
        for (long long t : w.times) ok = ok || t == g.mtime;
        if (!ok) fault(p, "mtime " + std::to_string(g.mtime) + ", want " + std::to_string(w.times[0]));
      }
      if (g.kind == 'f' || g.kind == 'd') {
        bool ok = true;
        switch (w.xrule) {
          case Want::kExact:
            ok = g.xattrs == w.xsrc->xattrs;
            break;
          case Want::kSuperset:
            ok = same_xattrs_superset(*w.xsrc, g);
            break;
          case Want::kOldOrSuperset:
            ok = same_xattrs_superset(*w.xsrc, g) || g.xattrs == w.xold->xattrs || merged_xattrs(*w.xsrc, *w.xold, g);
            break;
        }
        if (!ok) fault(p, "xattrs differ (" + std::to_string(g.xattrs.size()) + " names, want " + std::to_string(w.xsrc->xattrs.size()) + ")");
      }
      if (w.holes != nullptr && g.kind == 'f' && w.holes->size > bs_ / 2 && w.holes->allocated + 65536 < w.holes->size &&
          g.allocated > w.holes->allocated + 65536) {
        fault(p, "holes lost (" + std::to_string(g.allocated) + " bytes allocated, source " + std::to_string(w.holes->allocated) + ")");
      }
    }
    for (const auto& [p, g] : after) {
      if (want_.count(p) == 0) fault(p, std::string("extra entry of kind ") + g.kind);
    }
    compare_groups(after, faults);
  }

  // Names expected in one group share one inode; a name of a strict
  // expectation shares its inode with no name of another group.
  void compare_groups(const Tree& after, std::vector<std::string>* faults) {
    std::map<std::string, std::set<uint64_t>> inodes_of_group;
    std::map<uint64_t, std::set<std::string>> groups_of_inode;
    std::map<uint64_t, std::string> a_name;
    for (const auto& [p, w] : want_) {
      auto it = after.find(p);
      if (it == after.end() || it->second.kind != 'f') continue;
      const std::string g = w.group.empty() ? "alone:" + p : w.group;
      if (!w.group.empty()) inodes_of_group[w.group].insert(it->second.inode);
      if (w.strict_group) {
        groups_of_inode[it->second.inode].insert(g);
        a_name[it->second.inode] = p;
      }
    }
    for (const auto& [g, inodes] : inodes_of_group) {
      if (inodes.size() > 1) faults->push_back("hard-link group " + g + " split over " + std::to_string(inodes.size()) + " files");
    }
    for (const auto& [ino, groups] : groups_of_inode) {
      if (groups.size() > 1) faults->push_back(shown(a_name[ino]) + ": linked to a name it must not share its file with");
    }
  }

  const std::string mode_;
  const Tree& src_;
  const Tree& before_;
  const long long bs_;
  std::map<std::string, Want> want_;
  std::set<std::string> kept_bytes_;  // names whose old bytes count as current
};

}  // namespace

bool is_sync_mode(const std::string& mode) { return mode.rfind("sync", 0) == 0; }

Verdict judge(const std::string& mode, const Tree& src, const Tree& before, const Tree& after, long long bs) {
  return Judge(mode, src, before, bs).run(after);
}

std::vector<std::string> unchanged(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [p, b] : before) {
    auto it = after.find(p);
    if (it == after.end()) {
      out.push_back(shown(p) + ": removed");
      continue;
    }
    const Entry& a = it->second;
    if (a.kind != b.kind || a.mode != b.mode || a.uid != b.uid || a.gid != b.gid || a.mtime != b.mtime ||
        a.size != b.size || a.digest != b.digest || a.target != b.target || a.xattrs != b.xattrs || a.inode != b.inode) {
      out.push_back(shown(p) + ": changed");
    }
  }
  for (const auto& [p, a] : after) {
    if (before.count(p) == 0) out.push_back(shown(p) + ": created");
  }
  return out;
}

std::string shown(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > 90) out = out.substr(0, 30) + "..." + out.substr(out.size() - 50);
  return out;
}

}  // namespace difft
