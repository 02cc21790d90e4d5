// Server information (command 4) and block devices (command 3), the
// feature flags derived from the version, and the version gate.
#include "libqvsd/vozo_cli_info.h"

#include <cstdlib>
#include <string_view>

#include "liblog/log2.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_version.h"

namespace {

const blobmsg_policy kInfoAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"info", BLOB_ATTR_STRING}};
const blobmsg_policy kLsblkAnswer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"lsblk", BLOB_ATTR_STRING}};

// The value of `key` in lines of "name=value" ("[value]" loses its
// brackets); empty when absent.
std::string info_value(std::string_view info, std::string_view key) {
  // The first line with the key wins, and the whole name must match: "ver" finds "ver=1.8.2" but
  // not "version=1.8.2".
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    // The last line may lack its newline; pos then becomes size + 1 and the loop ends.
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(pos, end - pos);
    // Accepts lines ended by CR LF; otherwise the CR would stay in the value and hide a closing
    // bracket.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.substr(0, eq) == key) {
      std::string_view v = line.substr(eq + 1);
      // "[linux]" gives "linux". The size test keeps a lone "[" as it is and stops size() - 2 from
      // wrapping round.
      if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = end + 1;
  }
  return {};
}

// Limits by bytes, so a multi-byte character at the limit can be split.
std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

// Has to run before the version gates and has_ flags are used, as they rest on the fields set
// here. Each field is overwritten: a missing key gives an empty text or, through atoi, 0.
void vozo_cli_set_info(vozo_cli* c, std::string_view info) {
  c->ver = cut(info_value(info, "ver"), 31);
  c->plat = cut(info_value(info, "plat"), 31);
  c->arch = cut(info_value(info, "arch"), 31);
  c->bit = std::atoi(info_value(info, "bit").c_str());
  c->order = std::atoi(info_value(info, "order").c_str());
  c->is_root = std::atoi(info_value(info, "is_root").c_str());
  c->log_file = cut(info_value(info, "log_file"), 4095);
  uint64_t v = vozo_ver_num(c->ver.c_str());
  c->has_v153 = v >= vozo_ver_num(VOZO_VER_V153);
  c->has_v164 = v >= vozo_ver_num(VOZO_VER_V164);
  c->has_v182 = v >= vozo_ver_num(VOZO_VER_V182);
  c->has_v185 = v >= vozo_ver_num(VOZO_VER_V185);
  // Exact and case-sensitive comparison.
  c->srv_windows = c->plat == "windows";
}

int cli_info_send(vozo_cli* c) {
  vozo_cli_req(c).add_string("param", "");
  vozo_inflight w;
  w.answer_max = 4096 + 64;
  return vozo_cli_send(c, VOZO_CMD_INFO, w);
}

int cli_info_recv(vozo_cli* c, std::string* info) {
  const blob_attr* tb[3];
  int st = vozo_cli_recv(c, kInfoAnswer, 3, tb, nullptr);
  if (st == VOZO_OK) *info = cut(blobmsg_get_string(tb[2]), 4095);
  return st;
}

int cli_lsblk(vozo_cli* c, std::string* text) {
  vozo_cli_req(c).add_string("param", "");
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, VOZO_CMD_LSBLK, kLsblkAnswer, 3, tb);
  // A reply without "lsblk" counts as an empty listing. Unlike the information text, this one
  // isn't shortened.
  if (st == VOZO_OK) *text = tb[2] != nullptr ? blobmsg_get_string(tb[2]) : "";
  return st;
}

// Compares the stored version without asking the server; an equal version passes. On refusal it
// fills c->err, so callers just return -1.
int vozo_cli_need_ver(vozo_cli* c, const char* min, int32_t code) {
  if (vozo_ver_num(c->ver.c_str()) >= vozo_ver_num(min)) return 0;
  ERRP_SET(&c->err, code, "%s", VOZO_VER_TOO_OLD);
  return -1;
}

bool vozo_cli_has_v182(const vozo_cli* c) { return c != nullptr && c->has_v182; }

// Gives the path stored at the last vozo_cli_set_info, without a request; *out is untouched when
// the server is too old.
int vozo_cli_log_path(vozo_cli* c, std::string* out) {
  if (vozo_cli_need_ver(c, VOZO_VER_V182) != 0) return -1;
  *out = c->log_file;
  return 0;
}
