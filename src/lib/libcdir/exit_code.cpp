// Exit categories: one table from verr codes to categories, one of names.
#include "libcdir/exit_code.h"

#include <array>
#include <cstdio>
#include <utility>

#include "liblog/log2.h"
#include "libpal/err/verr.h"

namespace {

// Translates verr codes into the run's negative exit categories, and categories into names, by
// searching two constant tables. A code without a category yields 0, which
// libcdir_open_fail_status turns into the general error.
constexpr std::array<std::pair<int32_t, int32_t>, 9> kVerrCategory{{
    {VERR_ACCESS_DENIED, LIBCDIR_ENO_OPEN_DIR},
    {VERR_FILE_NOT_FOUND, LIBCDIR_ENO_OPEN_DIR},
    {VERR_PATH_NOT_FOUND, LIBCDIR_ENO_OPEN_DIR},
    {VERR_SHARING_VIOLATION, LIBCDIR_ENO_OPEN_DIR},
    {VERR_WRITE_PROTECT, LIBCDIR_ENO_READONLY},
    {VERR_DISK_FULL, LIBCDIR_ENO_DISK_FULL},
    {VERR_DEV_NOT_READY, LIBCDIR_ENO_IO},
    {VERR_DEV_NO_SUCH, LIBCDIR_ENO_IO},
    {VERR_TIMEOUT, LIBCDIR_ENO_TIMEOUT},
}};

// The order follows the category numbers, since the name is found at -eno - 1: -5 reads index 4,
// "disk full". A new category must be added at the matching place.
constexpr std::array<const char*, 8> kCategoryName{
    "general error", "completed with warnings", "open dir error", "disk readonly",
    "disk full",     "io error",                "user cancel",    "timeout error",
};

}  // namespace

int32_t libcdir_verr_2_eno(int32_t verr) {
  for (const auto& [code, eno] : kVerrCategory) {
    if (code == verr) return eno;
  }
  LOG2(LOG2_ERR, "cdir", "verr=%d [%s]", verr, verr2str(verr));
  return 0;
}

std::string libcdir_eno_str(int32_t eno) {
  if (eno <= -1 && eno >= -static_cast<int32_t>(kCategoryName.size())) return kCategoryName[-eno - 1];
  char buf[32];
  snprintf(buf, sizeof buf, "unkown(%d)", eno);
  return buf;
}

int libcdir_open_fail_status(int32_t verr) {
  int32_t eno = libcdir_verr_2_eno(verr);
  // Disk full maps to -5 and gives status 5; an unlisted code maps to 0 and gives 1.
  return eno != 0 ? -eno : -LIBCDIR_ENO_GENERAL;
}
