// Directory creation, pairing lists and hard links on a remote destination.
#include "libcdir/cdir_batch_dirs.h"

#include <memory>

#include "libcdir/cdir_batch.h"
#include "libcdir/cdir_cmd.h"
#include "libcdir/cdir_ctx.h"
#include "libcdir/cdir_long_path.h"
#include "libcdir/cdir_sync.h"
#include "libcdir/cdir_walk_util.h"
#include "libcdir/entry_ops.h"
#include "liblog/log2.h"
#include "libpal/err/verr.h"
#include "libpal/string/str_escape.h"
#include "librdir/mfile.h"
#include "librdir/mfile_fmt.h"

namespace {

bool is_dir_item(const mstat_item& item) { return (item.type & OS_TYPE_MASK) == OS_TYPE_DIR; }

// The display path of `item` in the destination directory.
std::string dst_shown(libcdir_ctx* ctx, const rdir_stat* rec, const mstat_item& item) {
  std::string path;
  // When the path cannot be built, the directory itself is reported, so a failure still names the
  // place it happened in.
  if (cdir_path_build(ctx, &path, rec->odir, cdir_name_key(item.name)) != 0) return rec->odir;
  return cdir_pathzz_real(ctx, path);
}

// Code lists are read one byte short of the line buffer.
uint32_t code_read_len(const libcdir_ctx* ctx) { return static_cast<uint32_t>(ctx->bs) - 1; }

}  // namespace

namespace {

// One directory-create line per entry of `dirs` (already traced), with the
// entry's metadata; see r_create_dir_list. Nothing waits for the codes:
// the batch handle runs the command before anything posted after it, and
// the codes are collected with the outstanding batches.
int send_dir_list(libcdir_ctx* ctx, const rdir_stat* rec, const std::vector<const mstat_item*>& dirs) {
  std::string text;
  std::vector<const mstat_item*> lines;
  for (const mstat_item* item : dirs) {
    // Nothing has been posted at this point, since the text goes out only after the loop; a stop
    // here creates none of the directories.
    if (cdir_need_exit(ctx)) return -1;
    std::string line;
    libmfile_dir_sprintf(&line, cdir_name_key(item->name), cdir_stat_attr(ctx, *item));
    // A line that does not fit must stay out of both `text` and `lines`, because codes are matched
    // to entries by index alone. With entries a, b and c where b is too long, the text holds a and
    // c, and code 1 finds c at lines[1].
    if (!cdir_batch_add_line(ctx, &text, line)) {
      cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(item->name));
      continue;
    }
    lines.push_back(item);
  }
  // The post needs a non-empty text. A dry run leaves here too, after the entries were traced and
  // overlong names warned about.
  if (text.empty() || cdir_dry_run(ctx)) return 0;
  // The codes outlive the command: they keep the listing their items are in.
  std::shared_ptr<rdir_stat> dir(rdir_stat_share(*rec).release());
  // A return of 0 does not mean that the directories exist: failing codes show up only in the
  // callback. It may run after this function has returned, so it holds `lines` by value and `dir`
  // by shared ownership; `ctx` is a bare pointer and has to outlive the collection.
  return cdir_batch_post_codes(ctx, ctx->dst.mfile.get(), MFILE_CREATE_DIR_LIST, rec->odir, text,
                               "create_dir_add_list [" + rec->odir + "]",
                               [ctx, dir, lines = std::move(lines)](size_t idx, int code) {
                                 // A directory that is already there serves as well as a new one,
                                 // so it is neither logged nor counted as a failure.
                                 if (code == 0 || code == VERR_ALREADY_EXISTS) return;
                                 LOG2(LOG2_ERR, "cdir", "mkdir [%s] eno=%d error: %s",
                                      dst_shown(ctx, dir.get(), *lines[idx]).c_str(), code, verr2str(code));
                                 cdir_verr_check(ctx, code, dst_shown(ctx, dir.get(), *lines[idx]));
                                 // A name too long gets the same warning as one rejected before
                                 // sending and stays out of o_dir_fail_count, so one directory is
                                 // not counted under both headings.
                                 if (code == VERR_FILENAME_TOO_LONG) {
                                   cdir_warn_path_too_long(ctx, false, dir->odir, cdir_name_key(lines[idx]->name));
                                 } else {
                                   ctx->stat.o_dir_fail_count += 1;
                                 }
                               });
}

}  // namespace

int r_create_dir_list(libcdir_ctx* ctx, rdir_stat* rec) {
  size_t count = 0;
  auto& items = mstat_get_item(rec->hstat_dir.get(), &count);
  std::vector<const mstat_item*> dirs;
  for (size_t i = 0; i < count; ++i) {
    if (cdir_need_exit(ctx)) return -1;
    mstat_item* item = &items[i];
    if (!is_dir_item(*item)) continue;
    // Tracing happens here because send_dir_list does not trace; that also makes the operation
    // visible in a dry run.
    cdir_trace_file_ops(ctx, rec, item, CDIR_OP_MKDIR, std::string(), std::string());
    dirs.push_back(item);
  }
  return send_dir_list(ctx, rec, dirs);
}

void cdir_sync_list_add(libcdir_ctx* ctx, const rdir_stat* rec, cdir_sync_list* list, mstat_item* item, int op) {
  cdir_trace_file_ops(ctx, rec, item, op, std::string(), std::string());
  if (op == CDIR_OP_MKDIR) {
    list->dirs.push_back(item);
    return;
  }
  // Every operation other than the two tested for becomes an "F " line, so a new operation needs
  // its own case. Deleting the directory "old" gives "D old".
  const char* letter = op == CDIR_OP_DEL_DIR ? "D " : "F ";
  if (!cdir_batch_add_line(ctx, &list->text, letter + item->name.str())) {
    cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(item->name));
    return;
  }
  // Reached only once the line is in `text`, which keeps lines[n] the entry of the n-th line;
  // send_sync_lines relies on that.
  list->lines.emplace_back(op, item);
}

namespace {

// The deletion lines of a pairing list.
int send_sync_lines(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_sync_list& list) {
  if (list.text.empty() || cdir_dry_run(ctx)) return 0;
  // The codes are collected before this call returns, unlike those of directory creation, so the
  // callback may capture locals by reference.
  return cdir_batch_run_codes(ctx, ctx->dst.mfile.get(), MFILE_INIT_SYNC_LIST, rec->odir, list.text,
                              "init_sync_list [" + rec->odir + "]", code_read_len(ctx), [&](size_t idx, int code) {
                                const mstat_item* item = list.lines[idx].second;
                                if (code != 0) cdir_verr_check(ctx, code, dst_shown(ctx, rec, *item));
                                if (code == 0) {
                                  cdir_stat_del(ctx, true, item->name.c_str());
                                } else {
                                  cdir_stat_del_fail(ctx, true, item->name.c_str());
                                }
                              });
}

}  // namespace

int r_sync_list_send(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_sync_list& list) {
  // Deletions go first and are waited for, so a name held by a file to be deleted is free before a
  // directory is created under it. If the batch itself fails, no directory is created.
  const int ret = send_sync_lines(ctx, rec, list);
  if (ret != 0) return ret;
  return send_dir_list(ctx, rec, list.dirs);
}

int r_harklink_list_deal(libcdir_ctx* ctx, const rdir_stat* rec, const cdir_hlink_map& map) {
  std::string text;
  std::vector<std::string> lines;
  std::vector<std::string> names;
  for (const auto& [name, link] : map) {
    std::string line = name + "\t" + link;
    if (!cdir_batch_add_line(ctx, &text, line)) {
      cdir_warn_path_too_long(ctx, false, rec->odir, cdir_name_key(name));
      continue;
    }
    // `lines` and `names` grow only together with `text`, so the index of a code fits both.
    lines.push_back(std::move(line));
    names.push_back(name);
  }
  if (text.empty()) return 0;
  // The destination root and the directory below it, as one escaped
  // composite pair: links are made in the directory, targets below the root.
  std::string pair = ctx->dst.root;
  pair.push_back('\0');
  pair.append(cdir_rel_path(ctx->dst.root, rec->odir));
  // The count form is needed: appending a "\0" literal would add nothing, as it ends at its first
  // NUL. The pair is then root, NUL, relative path, NUL, NUL.
  pair.append(2, '\0');
  return cdir_batch_run_codes(ctx, ctx->dst.mfile.get(), MFILE_CREATE_HARDLINK_LIST, str_escape_tab(pair), text,
                              "init_sync_list [" + rec->odir + "]", code_read_len(ctx), [&](size_t idx, int code) {
                                // Any nonzero code is a failure here, including one for a name
                                // that already exists, which directory creation accepts.
                                if (code == 0) return;
                                std::string path;
                                if (cdir_path_build(ctx, &path, rec->odir, cdir_name_key(names[idx])) != 0) {
                                  path = rec->odir;
                                }
                                cdir_verr_check(ctx, code, cdir_pathzz_real(ctx, path));
                                cdir_stat_o_fail(ctx, true, names[idx].c_str());
                                log2_print(nullptr, LOG2_ERR, "cdir", __FILE__, __LINE__, "r_harklink_list_deal",
                                           "harklink [%s] err: %s", lines[idx].c_str(), verr2str(code));
                              });
}
