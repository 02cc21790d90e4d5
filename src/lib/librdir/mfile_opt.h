// Parameters of a batch handle (`libmfile_open`): the batched small-file
// operations (read lists, write lists, deletes, initial-sync lists, hard
// links) that run on a command thread of their own.
//
// A plain record owned by whoever fills it (for a run, the run parameters of
// the copy engine, which set the buffer size, owner and error context when
// the engine opens). The batch copies the values at open.
#pragma once
#include <cstdint>

struct errp;

struct mfile_opt {
  // Batch buffer size in bytes: the largest file of a read list plus its
  // 4-byte header, and the largest decoded content of a write list.
  uint32_t max_mfile_size = 524288;
  uint32_t timeout = 5000;       // ms a result read waits for results
  uint8_t del_flag = 1;          // option passed to file and directory removal
  uint8_t inplace = 0;           // write files under their own name, no temporary
  uint32_t uid = 0xFFFFFFFF;     // owner of directories the initial-sync list
  uint32_t gid = 0xFFFFFFFF;     //   creates; 0xFFFFFFFF leaves it unchanged
  // 1: entries keep the owner the process gives them, whatever the lines
  // and `uid`/`gid` say (a daemon that does not run as root cannot give
  // entries away, and would fail every line trying).
  uint8_t keep_owner = 0;
  // 1: a directory is made with its owner's read, write and search bits
  // whatever its mode says, so that a process without the privilege to
  // ignore modes can still fill it; its final mode comes when it is done.
  uint8_t dirs_writable = 0;
  // 1: set-user-ID and set-group-ID bits (and sticky on anything but a
  // directory) that lines ask for are dropped (a daemon's clients must not
  // plant programs that run with the daemon's rights).
  uint8_t strip_setid = 0;
  uint32_t file_mode = 0644;     // file permission bits (carried to a server)
  uint32_t dir_mode = 0755;      // permission bits of initial-sync directories
  // When >= 0, every batch directory is a path beneath this open directory
  // ("/a/b" is a/b in it), resolved by the kernel: a batch directory that
  // leads out of it through ".." or a symbolic link fails like one that
  // cannot be opened (every name of the command gets VERR_ACCESS_DENIED).
  // Not owned; it must stay open until `libmfile_close`.
  int root_fd = -1;
  // How long a post waits for room among the commands waiting for the
  // command thread (ms; -1 no limit).
  int64_t post_wait_ms = 1000;
  struct errp* errp = nullptr;   // receives the failure of `libmfile_open`; not owned
};
