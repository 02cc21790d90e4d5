// What a run must leave, decided from three snapshots (the source, the
// destination before the run, the destination after it) and the mode,
// independently of the program. The rules, per mode:
//
// Every mode: entries whose path passes 4096 bytes are skipped with a
// warning (exit status 2) and never appear; the source is not changed;
// contents, link targets, modes, owners, times, user xattrs, the holes of
// sparse files and hard-link groups arrive as the source has them.
//
// sync (sync_diff_size_date): the destination becomes the source, extra
//   entries deleted, the root's mode and owner included; a regular file of
//   one name on both sides with equal size and equal whole-second times
//   (the time window of file systems that keep fine times) counts as current: its content is not compared, so it keeps the old
//   bytes (its mode, owner and xattrs still follow the source).
// sync_diff_size_date_bin, _hash, _rsync, _auto_hash_rsync: as sync, but
//   every file is compared by content, so the destination equals the
//   source byte for byte.
// Copy modes never delete, and never replace a directory by another kind
//   of entry or the other way round (that would drop what lies below):
//   such an entry stays as it was and the run ends with status 2.
// cp (copy_overwrite): every other source entry is written again.
// copy_diff_size_date: entries that differ by kind, link target, size or
//   a time a second or more apart are written; current ones keep their bytes
//   and get the source's mode and owner.
// copy_newer: only entries whose source time is a second or more later are
//   written; the others keep their kind, bytes and hard links and get the
//   source's mode and owner.
// copy_no_overwrite: only what the destination lacks is created; nothing
//   that exists changes (a new name of a hard-link group may be linked to
//   its kept peer, and then has that peer's time and attributes, or get
//   the source's bytes).
// In copy modes a kept entry may keep user xattrs the source lacks (the
// old file's xattrs survive a rewrite); the source's own ones must be there
// with the source's values, except on entries no_overwrite keeps. A kept
// entry's xattrs may also be its old ones with the source's added, each
// name with its old or its source's value (xattrs are entries of their own
// to a copy mode).
#pragma once
#include <set>
#include <string>
#include <vector>

#include "diff/diff_fs.h"

namespace difft {

struct Verdict {
  std::vector<std::string> faults;  // every difference, one line each
  std::set<int> statuses;           // the exit statuses the run may end with
  bool conflicts = false;           // a copy met an entry it may not replace
};

bool is_sync_mode(const std::string& mode);

Verdict judge(const std::string& mode, const Tree& src, const Tree& before, const Tree& after, long long bs);

// Differences between two snapshots taken around a run that must change
// nothing (a dry run's destination, any run's source).
std::vector<std::string> unchanged(const Tree& before, const Tree& after);

// A path shown in a message: control and high bytes as \xHH, long ones cut.
std::string shown(const std::string& path);

}  // namespace difft
