// Partial temporaries of big files (see cdir_partial.h).
#include "libcdir/cdir_partial.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_src_change.h"
#include "libcdir/endpoint_bfile.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/os/entry.h"
#include "libpal/os/tmp_file.h"

namespace {

// The directory part of a plain path ("" for a bare name) and its leaf.
std::pair<std::string_view, std::string_view> split(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

bool cdir_partial_wanted(const libcdir_ctx* ctx, int64_t size) { return size > kPartialMinBlocks * ctx->bs; }

std::string cdir_partial_name(std::string_view dst, const cdir_src_state& src) {
  char key[96];
  snprintf(key, sizeof key, "%" PRId64 ":%" PRId64 ".%09" PRId64, src.size, src.mtime.sec, src.mtime.nsec);
  return os_tmp_partial_name(split(dst).second, key);
}

std::string cdir_partial_path(std::string_view dst, std::string_view name) {
  return std::string(split(dst).first).append(name);
}

void cdir_partials::keep(std::string path) {
  const std::lock_guard<std::mutex> hold(mu_);
  kept_.insert(std::move(path));
}

namespace {

std::string prefix_of(std::string_view dst) {
  const auto [dir, leaf] = split(dst);
  return std::string(dir) + os_tmp_partial_prefix(leaf);
}

}  // namespace

bool cdir_partials::has_any(std::string_view dst) const {
  const std::string prefix = prefix_of(dst);
  const std::lock_guard<std::mutex> hold(mu_);
  const auto it = kept_.lower_bound(prefix);
  return it != kept_.end() && it->compare(0, prefix.size(), prefix) == 0;
}

std::set<std::string> cdir_partials::take_others(std::string_view dst, std::string_view current) {
  const std::string prefix = prefix_of(dst);
  std::set<std::string> out;
  const std::lock_guard<std::mutex> hold(mu_);
  for (auto it = kept_.lower_bound(prefix); it != kept_.end() && it->compare(0, prefix.size(), prefix) == 0;) {
    if (*it != current) out.insert(*it);
    it = kept_.erase(it);
  }
  return out;
}

std::set<std::string> cdir_partials::take_dir(std::string_view dir_prefix) {
  std::set<std::string> out;
  const std::lock_guard<std::mutex> hold(mu_);
  for (auto it = kept_.lower_bound(std::string(dir_prefix));
       it != kept_.end() && it->compare(0, dir_prefix.size(), dir_prefix) == 0;) {
    if (it->find('/', dir_prefix.size()) != std::string::npos) {
      ++it;  // in a subdirectory: its own turn comes
      continue;
    }
    out.insert(*it);
    it = kept_.erase(it);
  }
  return out;
}

namespace {

// Removes the partials `paths` (`why` for the log) through `out`, or
// locally when it is null. One that is gone already (resumed and put in
// place) is no failure.
void remove_all(vbfile* out, const std::set<std::string>& paths, const char* why) {
  for (const std::string& path : paths) {
    if (out == nullptr) {
      std::string zz = path;
      zz.append(2, '\0');
      if (os_remove_entry(zz.c_str(), 0) == 0) {
        LOG2(LOG2_INFO, "cdir", "[%s] partial %s removed", path.c_str(), why);
      } else if (errno != ENOENT) {
        LOG2(LOG2_WARN | LOG2_F_ERRNO, "cdir", "[%s] partial %s not removed: ", path.c_str(), why);
      }
    } else if (vbfile_remove_partial(out, path) == 0) {
      LOG2(LOG2_DBG, "cdir", "[%s] partial %s removed", path.c_str(), why);
    } else {
      LOG2(LOG2_WARN, "cdir", "[%s] partial %s not removed: %s", path.c_str(), why, errp_str(&out->err));
    }
  }
}

}  // namespace

void cdir_partial_drop_others(libcdir_ctx* ctx, vbfile* out, std::string_view dst, std::string_view current) {
  remove_all(out, ctx->partials.take_others(dst, current), "of a changed source");
}

void cdir_partial_drop_unused(libcdir_ctx* ctx, const std::string& odir) {
  if (cdir_need_exit(ctx)) return;  // files left undone may still want theirs
  // The directory part of a path in it, as the copies build theirs.
  std::string probe;
  if (cdir_path_build(ctx, &probe, odir, "p") != 0) return;
  const std::string_view built(probe.c_str());
  const std::set<std::string> left = ctx->partials.take_dir(split(built).first);
  if (left.empty()) return;
  vbfile* out = ctx->dst.is_local != 0 ? nullptr : ctx->dst.bfile.get();
  if (ctx->dst.is_local == 0 && out == nullptr) return;
  remove_all(out, left, "not needed by this run");
}
