// Batches on the server (text codes 10130..10141 on the transport with a
// reply): the parameters, the lists and the results travel as they are
// for the local batch.
#include "libqvsd/vozo_cli_batch.h"

#include "liblog/log2.h"
#include "libpal/string/str_escape.h"
#include "libpal/tframe/sep_val.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"

namespace {

int finish(vozo_cli* c, int st) {
  vozo_cli_set_last_error(c, st);
  return st == VOZO_OK ? 0 : -1;
}

int no_reply(vozo_cli* c, int code, const std::string& text) {
  std::string reply;
  return finish(c, cli_file_ioctl2(c, 0, code, text, 0, &reply));
}

// The text code of batch command `cmd`, or 0 when it has no remote form.
int code_of(int cmd) {
  switch (cmd) {
    case 1: return VOZO_CODE_MFILE_READ;
    case 2: return VOZO_CODE_MFILE_MKDIRS;
    case 3: return VOZO_CODE_MFILE_WRITE;
    case 4: return VOZO_CODE_MFILE_DEL_FILES;
    case 5: return VOZO_CODE_MFILE_DEL_DIR_FILES;
    case 8: return VOZO_CODE_MFILE_INIT_SYNC;
    case 9: return VOZO_CODE_MFILE_HLINKS;
    default: return 0;
  }
}

}  // namespace

int vozo_cli_mfile_open(vozo_cli* c, const vozo_mfile_param& p) {
  std::string text;
  str_printf_sep_val(&text, "\t", "int|int|int|x32|x32|x32|x32", p.max_mfile_size, p.timeout, p.del_flag, p.uid,
                     p.gid, p.file_mode, p.dir_mode);
  return no_reply(c, VOZO_CODE_MFILE_OPEN, text);
}

int vozo_cli_mfile_close(vozo_cli* c) { return no_reply(c, VOZO_CODE_MFILE_CLOSE, std::string()); }

int vozo_cli_mfile_call(vozo_cli* c, int cmd, std::string_view dir, std::string_view list) {
  const int code = code_of(cmd);
  if (code == 0) {
    LOG2(LOG2_ERR, "sdcli", "invaild type=%d", cmd);
    ERRP_SET(&c->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
  }
  if (code == VOZO_CODE_MFILE_DEL_DIR_FILES) list = std::string_view();
  // "dir\tlist" and its NUL, escaped straight into the request.
  const size_t dlen = str_escape_tab_len(dir);
  const size_t llen = str_escape_tab_len(list);
  std::string_view reply;
  const int st = cli_file_ioctl2_fill(
      c, 0, code, dlen + 1 + llen + 1,
      [&](char* dst) {
        str_escape_tab_buf(dir, dst, dlen + 1);
        dst[dlen] = '\t';
        str_escape_tab_buf(list, dst + dlen + 1, llen + 1);
      },
      0, &reply);
  return finish(c, st);
}

int vozo_cli_mfile_results(vozo_cli* c, char* buf, uint32_t len) {
  std::string_view reply;
  int olen = len > 0x7fffffffu ? 0x7fffffff : static_cast<int>(len);
  int st = cli_file_ioctl2_fill(c, 0, VOZO_CODE_MFILE_RESULTS, 1, [](char* dst) { *dst = '\0'; }, olen, &reply);
  if (finish(c, st) != 0) return -1;
  reply.copy(buf, reply.size());
  // Like the local batch's read, the results are followed by a zero when
  // there is room (not counted).
  if (reply.size() < len) buf[reply.size()] = '\0';
  return static_cast<int>(reply.size());
}
