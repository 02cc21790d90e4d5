// Remote enumeration (text codes 10120..10123 on the transport with a
// reply): the daemon runs the directory enumerator and each read hands back
// the bytes of one read of it, unchanged.
#include <algorithm>

#include "libpal/tframe/sep_val.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_dir.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_version.h"

namespace {

// The status of a text command without a reply, as 0 or -1.
int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

// A reply length the transport can carry.
int olen_of(uint32_t len) { return len > 0x7fffffffu ? 0x7fffffff : static_cast<int>(len); }

int no_reply(vozo_cli* c, int code, const std::string& text) {
  std::string reply;
  return finish(c, cli_file_ioctl2(c, 0, code, text, 0, &reply));
}

}  // namespace

int vozo_cli_rdir_open(vozo_cli* c, const std::string& dir, const vozo_rdir_param& p) {
  if (vozo_cli_need_ver(c, VOZO_VER_V185) != 0) return -1;
  std::string text;
  str_printf_sep_val(&text, "\t", "estr|x32|int|estr|estr|estr|estr|estr", dir, p.flag,
                     static_cast<int32_t>(p.timeout), p.include, p.exclude, p.dir_include, p.dir_exclude,
                     p.misc_exclude);
  return no_reply(c, VOZO_CODE_RDIR_OPEN, text);
}

int vozo_cli_rdir_close(vozo_cli* c) { return no_reply(c, VOZO_CODE_RDIR_CLOSE, std::string()); }

int vozo_cli_rdir_enum(vozo_cli* c, const std::string& dir) { return no_reply(c, VOZO_CODE_RDIR_ENUM, dir); }

int vozo_cli_rdir_read(vozo_cli* c, char* buf, uint32_t len) {
  std::string reply;
  int st = cli_file_ioctl2(c, 0, VOZO_CODE_RDIR_READ, std::string(), olen_of(len), &reply);
  if (finish(c, st) != 0) return -1;
  reply.copy(buf, reply.size());
  return static_cast<int>(reply.size());
}

int vozo_cli_rdir_enum_send(vozo_cli* c, const std::string& dir) {
  return finish(c, cli_file_ioctl2_send(c, 0, VOZO_CODE_RDIR_ENUM, dir, 0));
}

int vozo_cli_rdir_enum_recv(vozo_cli* c) {
  std::string_view reply;
  return finish(c, cli_file_ioctl2_recv(c, &reply));
}

int vozo_cli_rdir_read_send(vozo_cli* c, uint32_t len) {
  return finish(c, cli_file_ioctl2_send(c, 0, VOZO_CODE_RDIR_READ, std::string(), olen_of(len)));
}

int vozo_cli_rdir_read_recv(vozo_cli* c, char* buf, uint32_t len) {
  std::string_view reply;
  if (finish(c, cli_file_ioctl2_recv(c, &reply)) != 0) return -1;
  const size_t n = std::min<size_t>(reply.size(), len);
  reply.copy(buf, n);
  return static_cast<int>(n);
}
