// Parsing blocks of stat lines into an mstat.
#include "librdir/stat_parse.h"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/os/listdir.h"
#include "libpal/os/path.h"
#include "libpal/os/tmp_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/sep_val.h"
#include "librdir/stat_line.h"

namespace {

// Composite-name part separator and end, in escaped text form.
constexpr std::string_view ZSEP = "\\0";
constexpr std::string_view ZEND = "\\0\\0";

bool is_dir(uint32_t type) { return (type & OS_TYPE_MASK) == OS_TYPE_DIR; }

void count_drop(str_2_stat_opt* opts, uint32_t type) {
  if (opts == nullptr) return;
  if (is_dir(type))
    ++opts->drop_dirs;
  else
    ++opts->drop_files;
}

// Appends a part separator before the escaped part `next`: "\\0", or
// "\\000" when `next` starts with an octal digit, which "\\0" would take
// into its escape (a kind "1x" would otherwise join the name part as
// byte 1, and a kind like "1/../x" could then lead out of the directory).
void append_sep(std::string* out, std::string_view next) {
  const bool octal = !next.empty() && next.front() >= '0' && next.front() <= '7';
  out->append(octal ? "\\000" : ZSEP);
}

// The first part of an escaped composite path, un-escaped.
std::string zz_first_part(std::string_view composite) {
  std::string plain = str_unescape(composite);
  return plain.substr(0, plain.find('\0'));
}

}  // namespace

void stat_add_stream_items(mstat* ms, const mstat_item& entry, const std::string& esc_name) {
  std::string_view rest = entry.ext;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;

    char* stream = nullptr;
    char* kind = nullptr;
    uint64_t size = 0;
    // The stream name is tab-escaped within its line (os_get_file_xattr_info).
    int ret = str_scanf_sep_val(line.data(), "\t", 0, "estr|str|u64", &stream, &kind, &size);
    if (ret != 3 || *stream == '\0' || *kind == '\0' || strchr(stream, '/') != nullptr) {
      LOG2(LOG2_WARN, "rdir", "[%s] ext=[%s] unusable stream line skipped", esc_name.c_str(), line.c_str());
      continue;
    }
    mstat_item it = entry;
    it.size = size;
    it.link.clear();
    it.flags = 0;  // the entry's names are its own, not its streams'
    if (is_dir(entry.type)) it.type = OS_TYPE_FILE;
    std::string name = esc_name;
    const std::string esc_kind = str_escape_tab(kind);
    const std::string esc_stream = str_escape_tab(stream);
    append_sep(&name, esc_kind);
    name.append(esc_kind);
    append_sep(&name, esc_stream);
    name.append(esc_stream).append(ZEND);
    it.name = name;
    mstat_cp_alloc(ms, it);
  }
}

int str_2_stat(std::string_view text, str_2_stat_opt* opts, mstat* ms) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    stat_line_fields f;
    int found = 0;
    if (stat_line_parse(line, &f, &found) < 0) {
      if (found == STAT_LINE_FIELDS) {
        LOG2(LOG2_ERR, "rdir", "[%.*s] error: a number field is not a number", static_cast<int>(line.size()),
             line.data());
      } else {
        LOG2(LOG2_ERR, "rdir", "ret=%d error: ret!=16", found);
      }
      return -1;
    }
    const uint32_t type = f.type;

    // The name must stay one component of the directory it is listed in,
    // whatever the sender wrote.
    const bool escaped = f.name.find('\\') != std::string_view::npos;
    const std::string plain = escaped ? str_unescape(f.name) : std::string(f.name);
    if (stat_name_is_unsafe(plain)) {
      LOG2(LOG2_WARN, "rdir", "[%.*s] name is not a single path component, dropped", static_cast<int>(f.name.size()),
           f.name.data());
      if (opts != nullptr) ++opts->bad_names;
      continue;
    }
    // A temporary left by an interrupted write is no entry: its path goes
    // to the caller, which may remove it.
    if (os_tmp_name_is(plain)) {
      if (opts != nullptr) {
        opts->stale.push_back(stat_stale{os_path_join(opts->base_dir, plain), static_cast<int64_t>(f.mtime)});
      }
      continue;
    }
    // One canonical escaped form, so the composite name un-escapes into
    // exactly the name and its terminators.
    std::string esc_name = escaped ? str_escape_tab(plain) : plain;

    if (opts != nullptr && opts->windows_target && libdir_stat_is_drop(std::string(f.name).c_str(), type, f.mode)) {
      count_drop(opts, type);
      continue;
    }

    mstat_item it;
    it.type = type;
    it.mode = f.mode;
    it.attrib = f.attrib;
    it.uid = f.uid;
    it.gid = f.gid;
    it.size = f.size;
    it.ctime = static_cast<int64_t>(f.ctime);
    it.mtime = static_cast<int64_t>(f.mtime);
    it.atime = static_cast<int64_t>(f.atime);
    it.link = f.link;
    if (!f.ext.empty()) {
      std::string ext = str_unescape(f.ext);
      ext.resize(strlen(ext.c_str()));  // extended data is text: it ends at a NUL
      it.ext = std::move(ext);
    }
    const uint64_t nlink = f.nlink, ino = f.ino, ino2 = f.ino2, dev = f.dev;

    if (opts != nullptr && opts->detect_hardlinks && opts->hlinks != nullptr && nlink != 0 &&
        (type & 0x1ff) == OS_TYPE_FILE) {
      if (const stat_hlink_entry* first = stat_hlink_find(*opts->hlinks, dev, ino, ino2)) {
        if (stat_path_leaves_root(zz_first_part(first->path))) {
          LOG2(LOG2_WARN, "rdir", "[%s] hard link to [%s] leaves the root, dropped", esc_name.c_str(),
               first->path.c_str());
          ++opts->bad_names;
          continue;
        }
        it.flags = MSTAT_F_HARDLINK;
        it.size = 0;
        it.link = first->path;
      } else {
        std::string path = os_path_join(str_escape_tab(opts->base_dir), esc_name);
        path.append(ZEND);
        stat_hlink_add(opts->hlinks, dev, ino, ino2, std::move(path));
        if (nlink > 1) it.flags = MSTAT_F_LINKED;
      }
    }

    if (!it.ext.empty() && !(it.flags & MSTAT_F_HARDLINK) &&
        (!(type & OS_TYPE_F_NOMODE) || !(type & (OS_TYPE_F_LINK | OS_TYPE_F_JUNCTION))))
      stat_add_stream_items(ms, it, esc_name);

    esc_name.append(ZEND);
    it.name = esc_name;
    mstat_cp_alloc(ms, std::move(it));
  }
  return 0;
}
