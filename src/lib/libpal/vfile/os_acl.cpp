// POSIX ACLs between the kernel's binary attribute form and the listing's
// text form.
#include "libpal/vfile/os_acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

#include "liblog/log2.h"

namespace {

// The kernel's binary form: a 4-byte little-endian version word (2), then
// 8 bytes per entry: tag (16 bits), permissions (16 bits), id (32 bits),
// all little-endian.
constexpr uint32_t kVersion = 2;
// An ACL of three entries therefore takes 4 + 3 * 8 = 28 bytes.
constexpr size_t kHeaderLen = 4;
constexpr size_t kEntryLen = 8;
// The id stored in entries that name no particular user or group. It is refused as the id of a
// named entry in both directions.
constexpr uint32_t kNoId = 0xffffffffu;

// These values go into the attribute as they are, so they must match the kernel's tags.
enum : uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

constexpr const char* kAccessSys = "system.posix_acl_access";
constexpr const char* kDefaultSys = "system.posix_acl_default";
constexpr std::string_view kAccessPrefix = "access=";
constexpr std::string_view kDefaultPrefix = "default=";

// Starts at the highest byte and shifts down to the lowest: the bytes e8 03 give 0x03, then 0x03e8
// = 1000. The result holds at most 4 bytes.
uint32_t get_le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void put_le(std::vector<uint8_t>* out, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The system attribute that a stream name's kind names, with the entries
// after its prefix; null when the name has neither prefix.
const char* sys_of(std::string_view stream, std::string_view* entries) {
  // "access=u::rwx" selects the access attribute and leaves "u::rwx" as entries. A stream shorter
  // than the prefix is no problem, because substr clamps its length. Callers that need only the
  // attribute pass null for `entries`.
  for (auto [prefix, sys] : {std::pair{kAccessPrefix, kAccessSys}, std::pair{kDefaultPrefix, kDefaultSys}}) {
    if (stream.substr(0, prefix.size()) == prefix) {
      if (entries != nullptr) *entries = stream.substr(prefix.size());
      return sys;
    }
  }
  return nullptr;
}

// Each letter is accepted only in its own place, with '-' for a missing one: "r-x" gives 4 | 1 =
// 5, while "xr-" is refused. On failure *perm may hold a partial result.
bool parse_perm(std::string_view p, uint16_t* perm) {
  static constexpr char kLetters[] = {'r', 'w', 'x'};
  if (p.size() != 3) return false;
  *perm = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (p[i] == kLetters[i]) {
      *perm |= static_cast<uint16_t>(4 >> i);
    } else if (p[i] != '-') {
      return false;
    }
  }
  return true;
}

// One entry "<tag>:<id>:<perm>" appended to `blob`.
bool parse_entry(std::string_view e, std::vector<uint8_t>* blob) {
  const size_t c1 = e.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : e.find(':', c1 + 1);
  // The first colon at index 1 means exactly one tag letter. In "u:1000:rw-" the colons are at 1
  // and 6, which gives the id "1000" and the permissions "rw-".
  if (c1 != 1 || c2 == std::string_view::npos) return false;
  const std::string_view id_text = e.substr(c1 + 1, c2 - c1 - 1);
  uint16_t perm = 0;
  if (!parse_perm(e.substr(c2 + 1), &perm)) return false;
  uint32_t id = kNoId;
  if (!id_text.empty()) {
    const auto r = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared to refuse "12a". Overflow is reported through r.ec.
    if (r.ec != std::errc() || r.ptr != id_text.data() + id_text.size() || id == kNoId) return false;
  }
  // The same letter stands for two tags: "u::rwx" is the owner's entry, "u:1000:rwx" that of user
  // 1000.
  const bool named = !id_text.empty();
  uint16_t tag = 0;
  switch (e[0]) {
    case 'u': tag = named ? kUser : kUserObj; break;
    case 'g': tag = named ? kGroup : kGroupObj; break;
    case 'm': tag = kMask; break;
    case 'o': tag = kOther; break;
    default: return false;
  }
  // Mask and other entries cannot carry an id, so "m:5:r--" is refused.
  if (named && tag != kUser && tag != kGroup) return false;
  // Appending starts only after all checks have passed, so a refused entry adds no bytes to the
  // blob.
  put_le(blob, tag, 2);
  put_le(blob, perm, 2);
  put_le(blob, id, 4);
  return true;
}

// The value of the attribute `sys` through `get` (size query, then read,
// again while it grows). False when there is none or it cannot be read.
template <class Get>
bool read_value(Get get, const char* sys, std::vector<uint8_t>* out) {
  for (;;) {
    const ssize_t n = get(sys, nullptr, 0);
    if (n < 0) return false;
    // The value may change between the two calls. If it grew, the read fails with ERANGE and the
    // size is asked again; if it shrank, the buffer is cut to what was read.
    out->resize(static_cast<size_t>(n));
    const ssize_t got = get(sys, out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// `get` is called as (attribute, buffer, size) and already knows its file; `shown` only names that
// file in the warning. An attribute that cannot be read is skipped silently, so an empty result
// does not prove that there is no ACL.
template <class Get>
std::string list_lines(Get get, const char* shown) {
  std::string lines;
  std::vector<uint8_t> value;
  for (auto [prefix, sys] : {std::pair{kAccessPrefix, kAccessSys}, std::pair{kDefaultPrefix, kDefaultSys}}) {
    if (!read_value(get, sys, &value)) continue;
    std::string entries;
    if (!os_acl_text_of(value.data(), value.size(), &entries)) {
      LOG2(LOG2_WARN, "pal", "[%s] %s: an ACL of an unknown form, not listed", shown, sys);
      // An access ACL that cannot be shown does not keep the default ACL from being listed.
      continue;
    }
    lines.append(prefix).append(entries).append("\tA\t0\n");
  }
  return lines;
}

}  // namespace

// The inverse of os_acl_blob_of. On false, `entries` may hold the text of the entries converted so
// far. A blob with nothing after the header succeeds with empty text, which os_acl_blob_of would
// refuse.
bool os_acl_text_of(const uint8_t* blob, size_t len, std::string* entries) {
  entries->clear();
  // The length is tested first, so the version word and each whole entry can be read without
  // passing the end.
  if (len < kHeaderLen || (len - kHeaderLen) % kEntryLen != 0 || get_le(blob, 4) != kVersion) return false;
  for (size_t at = kHeaderLen; at < len; at += kEntryLen) {
    const uint32_t tag = get_le(blob + at, 2);
    const uint32_t perm = get_le(blob + at + 2, 2);
    const uint32_t id = get_le(blob + at + 4, 4);
    // Other bits have no letter in the text form and would be lost without notice.
    if ((perm & ~7u) != 0) return false;
    char letter = 0;
    bool named = false;
    switch (tag) {
      case kUserObj: letter = 'u'; break;
      case kUser: letter = 'u'; named = true; break;
      case kGroupObj: letter = 'g'; break;
      case kGroup: letter = 'g'; named = true; break;
      case kMask: letter = 'm'; break;
      case kOther: letter = 'o'; break;
      default: return false;
    }
    // Printed, this id would be 4294967295, which parse_entry does not accept back.
    if (named && id == kNoId) return false;
    if (!entries->empty()) entries->push_back(',');
    entries->push_back(letter);
    entries->push_back(':');
    if (named) entries->append(std::to_string(id));
    entries->push_back(':');
    entries->push_back((perm & 4) ? 'r' : '-');
    entries->push_back((perm & 2) ? 'w' : '-');
    entries->push_back((perm & 1) ? 'x' : '-');
  }
  return true;
}

// Entries are written in the order given; their order, duplicates and completeness are not checked
// here. On false the blob holds the header and perhaps some entries, so it must not be used.
bool os_acl_blob_of(std::string_view entries, std::vector<uint8_t>* blob) {
  blob->clear();
  put_le(blob, kVersion, 4);
  if (entries.empty()) return false;
  size_t pos = 0;
  for (;;) {
    const size_t comma = entries.find(',', pos);
    // Without a further comma the count is npos, which takes the rest of the text. A trailing
    // comma leaves an empty last entry, which parse_entry refuses.
    const std::string_view e = entries.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    if (!parse_entry(e, blob)) return false;
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

// `sys_name` is set only on success, but `blob` may be changed on failure too.
bool os_acl_decode(std::string_view stream, std::string* sys_name, std::vector<uint8_t>* blob) {
  std::string_view entries;
  const char* sys = sys_of(stream, &entries);
  if (sys == nullptr || !os_acl_blob_of(entries, blob)) {
    errno = EINVAL;
    return false;
  }
  *sys_name = sys;
  return true;
}

std::string os_acl_list_lines(const char* path) {
  // The l-form calls act on a symbolic link itself and do not follow it.
  return list_lines([path](const char* sys, void* v, size_t n) { return lgetxattr(path, sys, v, n); }, path);
}

int os_acl_set(const char* path, std::string_view stream) {
  std::string sys;
  std::vector<uint8_t> blob;
  if (!os_acl_decode(stream, &sys, &blob)) return -1;
  // Flags of 0 create the attribute or replace an existing one.
  return lsetxattr(path, sys.c_str(), blob.data(), blob.size(), 0) == 0 ? 0 : -1;
}

int os_acl_set_fd(int fd, std::string_view stream) {
  std::string sys;
  std::vector<uint8_t> blob;
  if (!os_acl_decode(stream, &sys, &blob)) return -1;
  return fsetxattr(fd, sys.c_str(), blob.data(), blob.size(), 0) == 0 ? 0 : -1;
}

// Only the prefix of `stream` counts; the entries after it are not parsed.
int os_acl_remove(const char* path, std::string_view stream) {
  const char* sys = sys_of(stream, nullptr);
  if (sys == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // An ACL that is already absent counts as removed, so the call can be repeated. errno is looked
  // at only when the removal failed.
  return lremovexattr(path, sys) == 0 || errno == ENODATA ? 0 : -1;
}

int os_acl_remove_fd(int fd, std::string_view stream) {
  const char* sys = sys_of(stream, nullptr);
  if (sys == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return fremovexattr(fd, sys) == 0 || errno == ENODATA ? 0 : -1;
}
