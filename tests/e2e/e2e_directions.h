// The four directions of a run over real daemons: local to local, local to
// a vozo (push), a vozo to local (pull) and one vozo to another, each with
// its own pair of trees, and the comparison of a destination with its
// source as the tests see them (kind, content or target, mode, owner,
// file times, attributes and the names sharing an inode).
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_tree.h"
#include "e2e/vozo_util.h"

namespace e2e {

struct Direction {
  std::string name;
  std::string from, to;  // what zidi is given
  std::string src, dst;  // where the test sees the trees
};

// The four directions; `tag` keeps the trees of different cases apart.
inline std::vector<Direction> four_directions(const std::string& work, const Served& a, const Served& b,
                                              const std::string& tag) {
  const std::string t = "/" + tag;
  return {
      {"local", work + t + "_l/src", work + t + "_l/dst", work + t + "_l/src", work + t + "_l/dst"},
      {"push", work + t + "_push", a.url(t + "_push"), work + t + "_push", a.root + t + "_push"},
      {"pull", a.url(t + "_pull"), work + t + "_pull", a.root + t + "_pull", work + t + "_pull"},
      {"remote to remote", a.url(t + "_r2r"), b.url(t + "_r2r"), a.root + t + "_r2r", b.root + t + "_r2r"},
  };
}

// Directories' times are left out: a sync gives them the times its writes
// leave.
inline void expect_same_tree(const std::string& src, const std::string& dst) {
  auto sa = snapshot(src);
  auto sb = snapshot(dst);
  sa.erase(".");
  sb.erase(".");
  for (auto* s : {&sa, &sb}) {
    for (auto& [path, e] : *s) {
      if (e.kind == 'd') e.mtime = 0;
    }
  }
  for (const auto& [path, e] : sa) {
    auto it = sb.find(path);
    if (it == sb.end()) {
      ADD_FAILURE() << path << " missing in " << dst;
    } else if (!(e == it->second)) {
      const Entry& o = it->second;
      ADD_FAILURE() << path << " differs: kind " << e.kind << "/" << o.kind << " mode " << e.mode << "/" << o.mode
                    << " mtime " << e.mtime << "/" << o.mtime << " data " << (e.data == o.data ? "same" : "differs")
                    << " xattr [" << e.xattr << "]/[" << o.xattr << "] peers [" << e.peers << "]/[" << o.peers << "]";
    }
  }
  for (const auto& [path, e] : sb) {
    if (sa.count(path) == 0) ADD_FAILURE() << path << " only in " << dst;
  }
}

}  // namespace e2e
