// How far apart two modification times may lie and still count as equal
// (`libcdir_ctx::time_window`, seconds): whole seconds compared exactly
// where both file systems keep fine times, a slack where either side's
// keeps coarse ones (FAT's two-second steps, servers and FUSE layers that
// round), unless the run names a window (`param=time_window=`).
#pragma once
#include <cstdint>
#include <string_view>

struct libcdir_ctx;

// The window a file system of this statfs type name needs (os_fs_type
// names, any letter case): kCoarseTimeWindow for FAT, exFAT, SMB/CIFS, NTFS
// and FUSE file systems (NTFS through FUSE reports FUSE), else 0.
constexpr int64_t kCoarseTimeWindow = 2;
int64_t cdir_fs_time_window(std::string_view fs_type);

// The run's window: the named one (`named` >= 0), else the wider of the
// two file systems' windows.
int64_t cdir_time_window_choose(int32_t named, std::string_view src_fs, std::string_view dst_fs);

// True when the two times (seconds) lie within the run's window.
bool cdir_times_equal(const libcdir_ctx* ctx, int64_t a, int64_t b);
