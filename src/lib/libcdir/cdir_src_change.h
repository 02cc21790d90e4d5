// A source file that changes while it is copied. The copy looks at the
// open source before and after it reads it; if the size, the modification
// time (to the nanosecond) or the change time moved, what it read may mix
// two versions, so the file is copied again, up to kSourceCopyRetries more
// times. A file that keeps changing counts as a failed source entry with
// the warning "changed while it was copied", and its destination gets a
// time that no later comparison takes for current.
//
// Threads: any thread that copies (the command-queue thread, copy-crew
// helpers); nothing here is shared.
#pragma once
#include <cstdint>
#include <string_view>

#include "libpal/os/listdir.h"

struct libcdir_ctx;
struct mstat_item;

constexpr int kSourceCopyRetries = 2;

// What shows that an open file changed.
struct cdir_src_state {
  int64_t size = -1;
  os_time mtime;
  os_time ctime;
};

cdir_src_state cdir_src_state_of(const os_dirent& e);
// The state of the open local descriptor `fd`: false (errno set) when it
// cannot be examined.
bool cdir_src_state_fd(int fd, cdir_src_state* out);
bool cdir_src_state_same(const cdir_src_state& a, const cdir_src_state& b);

// `listed` with the size and modification time of `now`: the entry a copy
// that read under `now` writes.
mstat_item cdir_item_as_read(const mstat_item& listed, const cdir_src_state& now);

// The warning and the failed-entry count of a source that kept changing
// (`shown`: its display path; `name` and `escaped` as cdir_stat_i_fail
// takes them).
void cdir_src_changed_fail(libcdir_ctx* ctx, std::string_view shown, bool escaped, const char* name);

// The modification time of a destination whose copy did not complete or
// whose source kept changing: a day before the source's listed time, which
// neither that time nor any later edit of the source can come near (a day
// after it for a time in the first day of 1970). The present would not do:
// a source that settles within the same second would look current.
int64_t cdir_unfinished_mtime(int64_t src_mtime);
