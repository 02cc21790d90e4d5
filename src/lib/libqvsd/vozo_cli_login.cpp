// Login: a probe with user ":" (servers that need no login accept it), then
// the second scheme (challenge and login key), or for protocol-1 servers the
// first (password digest), only where the URL allows it with login=plain. Only user names and the
// challenge are logged, never a password, digest or key.
#include "libqvsd/vozo_cli_login.h"

#include "liblog/log2.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_login.h"

namespace {

constexpr const char* kTag = "sdcli";
constexpr int32_t kProbeRefused = 1;  // server code of a refused probe

const blobmsg_policy kLogin1Answer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"os_type", BLOB_ATTR_INT32}};
const blobmsg_policy kLogin2Answer[] = {
    {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"ver", BLOB_ATTR_INT32}, {"cert", BLOB_ATTR_STRING}};
const blobmsg_policy kPlainAnswer[] = {{"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}};

void log_status(const char* who, vozo_cli* c, int st) {
  if (st == VOZO_NET_DATA_ERR)
    LOG2(LOG2_VERB, kTag, "%s blobmsg_parse ret=%d\n", who, st);
  else if (st != VOZO_OK)
    LOG2(LOG2_VERB, kTag, "%s client_recv_response ret=%d error: %s\n", who, st,
         st == VOZO_SRV_ERR ? c->last_error_str.c_str() : vozo_status_str(st));
}

int cli_init1(vozo_cli* c, const std::string& user, const std::string& passwd) {
  blob_buf& b = vozo_cli_req(c);
  b.add_string("user", user);
  b.add_string("passwd", vozo_passwd_digest(passwd));
  const blob_attr* tb[3];
  int st = vozo_cli_call(c, VOZO_CMD_LOGIN, kLogin1Answer, 3, tb);
  log_status("cli_init1", c, st);
  if (st == VOZO_OK) c->os_type = blobmsg_get_i32(tb[2]);
  return st;
}

int cli_init3(vozo_cli* c) {
  blob_buf& b = vozo_cli_req(c);
  b.add_string("lkey", c->lkey);
  const blob_attr* tb[2];
  int st = vozo_cli_call(c, VOZO_CMD_LOGIN2_KEY, kPlainAnswer, 2, tb);
  log_status("cli_init3", c, st);
  return st;
}

int cli_init2(vozo_cli* c, const std::string& user, const std::string& passwd) {
  blob_buf& b = vozo_cli_req(c);
  b.add_string("user", user);
  b.add_i32("ver", 1);
  const blob_attr* tb[4];
  int st = vozo_cli_call(c, VOZO_CMD_LOGIN2, kLogin2Answer, 4, tb);
  log_status("cli_init2", c, st);
  if (st != VOZO_OK) return st;
  std::string challenge(blobmsg_get_string(tb[3]));
  if (challenge.size() > VOZO_CHALLENGE_MAX) challenge.resize(VOZO_CHALLENGE_MAX);
  LOG2(LOG2_VERB, kTag, "login key for user=[%s] cert=[%s]\n", user.c_str(), challenge.c_str());
  c->lkey = vozo_login_key(user, passwd, challenge);
  return cli_init3(c);
}

}  // namespace

int cli_init(vozo_cli* c, const std::string& user, const std::string& passwd) {
  int st = cli_init1(c, ":", "");
  if (st == VOZO_OK) return VOZO_OK;  // the server needs no login
  if (st != VOZO_SRV_ERR) return st;
  if (c->last_error != kProbeRefused) return VOZO_SRV_ERR;
  if (c->chan.peer_proto != 1) return cli_init2(c, user, passwd);
  // The first scheme sends a digest that never changes: whoever sees it can
  // log in with it. A relay can also make a server look like it speaks only
  // that scheme, so it is used only when the user asked for it.
  if (!c->login_plain) {
    c->last_error = VERR_ACCESS_DENIED;
    c->last_error_str =
        "login refused: the server offers only the first login scheme, whose password digest can be replayed; "
        "add login=plain to the URL or profile to allow it";
    LOG2(LOG2_WARN, kTag, "%s\n", c->last_error_str.c_str());
    return VOZO_SRV_ERR;
  }
  return cli_init1(c, user, passwd);
}
