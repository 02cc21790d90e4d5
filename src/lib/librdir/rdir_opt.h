// Options of one directory enumeration (`librdir_open`): option bits, read
// time-out and the include/exclude pattern lists applied while listing.
//
// A plain record owned by whoever fills it (for a run, the run parameters of
// the copy engine own one per side). The enumerator copies what it needs at
// open, so the record may change or go away after `librdir_open` returns.
// Pattern lists are tab-separated; each pattern may hold alternatives
// separated by "|" (case-insensitive globs). An empty list means none.
#pragma once
#include <cstdint>
#include <string>

struct errp;

// Option bits of `rdir_opt::flag`.
enum : uint32_t {
  RDIR_F_BASE = 0x1,        // base listing option
  RDIR_F_XATTR = 0x2,       // collect named streams and extended attributes
  RDIR_F_ACL = 0x4,         // collect ACLs
  RDIR_F_HARDLINKS = 0x8,   // report hard-link identity
  RDIR_F_PRIV_XATTR = 0x40, // with RDIR_F_XATTR: the "security." and "trusted." attributes too
  RDIR_F_RECURSIVE = 0x200, // enumerate the whole tree in one stream
};

struct rdir_opt {
  uint32_t flag = 0;          // RDIR_F_* bits; none of 0x1..0x8 means 0x1
  uint32_t timeout = 0;       // ms one read call may wait; 0 means 3000
  std::string include;        // file include patterns
  std::string exclude;        // file exclude patterns
  std::string dir_include;    // directory include patterns
  std::string dir_exclude;    // directory exclude patterns
  std::string misc_exclude;   // carried and logged only; no rule applies it
  void* thread_ctx = nullptr; // the caller's thread context, carried along
  // When >= 0, the directory given to `librdir_open` and every directory
  // posted later are paths beneath this open directory ("/a/b" is a/b in
  // it), resolved by the kernel so that nothing outside it is listed: ".."
  // or a symbolic link that leads out fails like a directory that cannot be
  // opened (VERR_ACCESS_DENIED). Not owned; it must stay open until
  // `librdir_close`.
  int base_fd = -1;
  struct errp* errp = nullptr; // receives the failure of `librdir_open`; not owned
  // Whether `librdir_open` starts by listing the directory it is given;
  // false: the enumerator lists only the directories posted to it later.
  bool list_root = true;
};
