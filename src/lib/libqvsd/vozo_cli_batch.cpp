// Batches on the server (text codes 10130..10141 on the transport with a
// reply): the parameters, the lists and the results travel as they are
// for the local batch.
#include "libqvsd/vozo_cli_batch.h"

#include <algorithm>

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

// What the answer to a post carries at the most: its status and the short
// text of a refusal.
constexpr size_t kPostAnswerMax = 512;
// A results answer's fields beside the data.
constexpr size_t kResultsAnswerHead = 64;

// "dir\tlist" and its NUL, escaped straight into the request.
size_t call_len(std::string_view dir, std::string_view list) {
  return str_escape_tab_len(dir) + 1 + str_escape_tab_len(list) + 1;
}

void fill_call(char* dst, std::string_view dir, std::string_view list) {
  const size_t dlen = str_escape_tab_len(dir);
  const size_t llen = str_escape_tab_len(list);
  str_escape_tab_buf(dir, dst, dlen + 1);
  dst[dlen] = '\t';
  str_escape_tab_buf(list, dst + dlen + 1, llen + 1);
}

// The text code of `cmd` and its list as the request carries it; false
// (the error filled) for a command without a remote form.
bool remote_form(vozo_cli* c, int cmd, int* code, std::string_view* list) {
  *code = code_of(cmd);
  if (*code == 0) {
    LOG2(LOG2_ERR, "sdcli", "invaild type=%d", cmd);
    ERRP_SET(&c->err, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return false;
  }
  if (*code == VOZO_CODE_MFILE_DEL_DIR_FILES) *list = std::string_view();
  return true;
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
  int code = 0;
  if (!remote_form(c, cmd, &code, &list)) return -1;
  std::string_view reply;
  const int st = cli_file_ioctl2_fill(
      c, 0, code, call_len(dir, list), [&](char* dst) { fill_call(dst, dir, list); }, 0, &reply);
  return finish(c, st);
}

int vozo_cli_mfile_post(vozo_cli* c, int cmd, std::string_view dir, std::string_view list) {
  int code = 0;
  if (!remote_form(c, cmd, &code, &list)) return -1;
  vozo_inflight w;
  w.kind = vozo_inflight::BATCH_POST;
  w.answer_max = kPostAnswerMax;
  const int st =
      cli_file_ioctl2_fill_send(c, 0, code, call_len(dir, list), [&](char* dst) { fill_call(dst, dir, list); }, w);
  return finish(c, st);
}

int vozo_cli_mfile_ask(vozo_cli* c, uint32_t olen) {
  vozo_inflight w;
  w.kind = vozo_inflight::BATCH_RESULTS;
  w.len = olen > 0x7fffffffu ? 0x7fffffff : static_cast<int>(olen);
  w.answer_max = static_cast<size_t>(w.len) + kResultsAnswerHead;
  const int st = cli_file_ioctl2_fill_send(c, 0, VOZO_CODE_MFILE_RESULTS, 1, [](char* dst) { *dst = '\0'; }, w);
  return finish(c, st);
}

bool vozo_cli_mfile_may_post(const vozo_cli* c, size_t dir_len, size_t list_len) {
  // The escapes at most double the text; the frame adds its field names.
  return vozo_cli_may_send(c, 2 * (dir_len + list_len) + 128, kPostAnswerMax);
}

bool vozo_cli_mfile_may_ask(const vozo_cli* c, uint32_t olen) {
  return vozo_cli_may_send(c, 128, olen + kResultsAnswerHead);
}

size_t vozo_cli_mfile_asked(const vozo_cli* c) {
  return static_cast<size_t>(std::count_if(c->inflight.begin(), c->inflight.end(), [](const vozo_inflight& w) {
    return w.kind == vozo_inflight::BATCH_RESULTS;
  }));
}

int vozo_cli_mfile_next(vozo_cli* c, bool* results, std::string_view* reply) {
  *reply = std::string_view();
  if (c->inflight.empty() || (c->inflight.front().kind != vozo_inflight::BATCH_POST &&
                              c->inflight.front().kind != vozo_inflight::BATCH_RESULTS)) {
    ERRP_SET(&c->err, VERR_GENERAL_FAILURE, "no batch request in flight");
    return -1;
  }
  *results = c->inflight.front().kind == vozo_inflight::BATCH_RESULTS;
  return finish(c, cli_file_ioctl2_recv(c, reply));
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
