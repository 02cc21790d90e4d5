// The modification-time window of the size/date comparison.
#include "libcdir/cdir_time_window.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "libcdir/cdir_ctx.h"

namespace {

// statfs type names (libpal/os/statfs.cpp) of file systems that keep times
// coarser than a second or round them on the way.
constexpr std::string_view kCoarseFs[] = {"MSDOS", "VFAT", "EXFAT", "SMB", "SMB2", "CIFS", "NTFS", "VMHGFS-FUSE"};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

int64_t cdir_fs_time_window(std::string_view fs_type) {
  for (std::string_view name : kCoarseFs) {
    if (same_name(fs_type, name)) return kCoarseTimeWindow;
  }
  return 0;
}

int64_t cdir_time_window_choose(int32_t named, std::string_view src_fs, std::string_view dst_fs) {
  if (named >= 0) return named;
  return std::max(cdir_fs_time_window(src_fs), cdir_fs_time_window(dst_fs));
}

bool cdir_times_equal(const libcdir_ctx* ctx, int64_t a, int64_t b) { return std::llabs(a - b) <= ctx->time_window; }
