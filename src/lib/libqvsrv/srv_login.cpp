// The two login schemes and the login probe.
//
// The probe (first scheme, user ":") succeeds only on an anonymous server;
// otherwise it is answered with error 1 at once, without delay and without
// counting as a failure, so that the client goes on to log in. The first
// scheme's real logins are refused unchecked unless `login_plain` allows
// them: their digest never changes, so a copy of it is a password. A real
// failure is answered after the configured delay and counts towards the
// lock-out of the client's address and of the user name tried; a locked
// address or user is refused the same way whatever it sends. Only user names and addresses are logged, never a
// password, a digest of one or a login key.
#include <cstdint>

#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_login.h"
#include "libqvsrv/srv_auth.h"
#include "libqvsrv/srv_cmds.h"
#include "libqvsrv/srv_proto.h"

namespace {

constexpr const char* kTag = "vozo";
constexpr const char* kProbeUser = ":";

// The stored password of `user`; false for an unknown user (whose login is
// still checked against an empty password, so both cases take the same work).
bool lookup(const srv_session* s, const std::string& user, std::string* passwd) {
  return s->srv.users.password(user, passwd);
}

// Answers a refused login after the delay; counts the failure.
void refuse(srv_session* s, const std::string& user, const char* why) {
  srv_shared& srv = s->srv;
  switch (srv.lockout.fail(s->peer_addr, user, os_clock_ms())) {
    case srv_lockout::held::address:
      LOG2(LOG2_WARN, kTag, "%s: %d failed logins, address locked for %d s\n", s->peer_addr.c_str(),
           srv.settings.lock_failures, srv.settings.lock_time_s);
      break;
    case srv_lockout::held::user:
      LOG2(LOG2_WARN, kTag, "user=[%s]: %d failed logins, user locked for %d s\n", user.c_str(),
           srv.settings.lock_failures, srv.settings.lock_time_s);
      break;
    case srv_lockout::held::none:
      break;
  }
  LOG2(LOG2_WARN, kTag, "login user=[%s] from %s failed: %s\n", user.c_str(), s->peer_addr.c_str(), why);
  os_sleep_ms(srv.settings.login_delay_ms);
  srv_reply_err(s, SRV_ERR_LOGIN_FAILED, "login failed: wrong user name or password");
}

// True (and answered) when the client's address or the user is locked out.
bool refused_locked(srv_session* s, const std::string& user) {
  const srv_lockout::held lock = s->srv.lockout.locked(s->peer_addr, user, os_clock_ms());
  if (lock == srv_lockout::held::none) return false;
  const bool address = lock == srv_lockout::held::address;
  LOG2(LOG2_WARN, kTag, "login user=[%s] from %s refused: %s locked\n", user.c_str(), s->peer_addr.c_str(),
       address ? "address" : "user");
  os_sleep_ms(s->srv.settings.login_delay_ms);
  srv_reply_err(s, VERR_ACCESS_DENIED,
                address ? "login refused: too many failed logins from this address, try again later"
                        : "login refused: too many failed logins for this user, try again later");
  return true;
}

// Counts the session's client among those served; a daemon serving
// max_clients others answers that it is full, and the session stays
// logged out. True when counted.
bool join_clients(srv_session* s, const std::string& user) {
  if (s->counted) s->srv.clients.leave(s->user, s->peer_addr);  // a second login
  s->counted = false;
  if (s->srv.clients.join(user, s->peer_addr)) {
    s->counted = true;
    return true;
  }
  LOG2(LOG2_WARN, kTag, "login user=[%s] from %s refused: %d clients already\n", user.c_str(), s->peer_addr.c_str(),
       s->srv.settings.max_clients);
  srv_reply_err(s, VOZO_ERR_SERVER_FULL,
                "server full: " + std::to_string(s->srv.settings.max_clients) + " clients already, try again later");
  s->close_after_reply = true;  // the client tries again on a new connection
  return false;
}

// A login that passed: counted, or refused when the daemon is full.
bool accept_login(srv_session* s, const std::string& user) {
  s->srv.lockout.success(user);
  if (!join_clients(s, user)) return false;
  s->logged_in = true;
  s->user = user;
  LOG2(LOG2_INFO, kTag, "login user=[%s] from %s ok\n", user.c_str(), s->peer_addr.c_str());
  return true;
}

}  // namespace

void srv_cmd_login(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"user", BLOB_ATTR_STRING}, {"passwd", BLOB_ATTR_STRING}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  const std::string user = blobmsg_get_string(tb[0]);
  if (user == kProbeUser) {
    if (s->srv.settings.anonymous) {
      if (!s->counted && !join_clients(s, "")) return;
      s->logged_in = true;
      s->user.clear();
      srv_reply_ok(s);
      s->reply.add_i32("os_type", SRV_OS_TYPE);
    } else {
      srv_reply_err(s, SRV_ERR_LOGIN_REQUIRED, "login required");
    }
    return;
  }
  if (!s->srv.settings.login_plain) {
    // Not even checked: a digest that never changes is as good as the
    // password to anyone who sees it once.
    LOG2(LOG2_WARN, kTag, "login user=[%s] from %s refused: first login scheme not allowed\n", user.c_str(),
         s->peer_addr.c_str());
    srv_reply_err(s, VERR_ACCESS_DENIED,
                  "login refused: this server does not accept the first login scheme (its password digest "
                  "can be replayed); log in with the challenge scheme");
    return;
  }
  if (refused_locked(s, user)) return;
  std::string passwd;
  bool known = lookup(s, user, &passwd);
  bool ok = srv_auth_equal(vozo_passwd_digest(passwd), blobmsg_get_string(tb[1]));
  if (!known || !ok) return refuse(s, user, known ? "wrong password" : "unknown user");
  if (!accept_login(s, user)) return;
  srv_reply_ok(s);
  s->reply.add_i32("os_type", SRV_OS_TYPE);
}

void srv_cmd_login2(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"user", BLOB_ATTR_STRING}, {"ver", BLOB_ATTR_INT32}};
  const blob_attr* tb[2];
  if (!srv_args(s, kPolicy, 2, tb, body, len)) return;
  // Every user gets a challenge, known or not: the answer to the login key
  // is the only place a login can fail.
  s->login2_user = blobmsg_get_string(tb[0]);
  s->login2_cert = srv_auth_challenge();
  srv_reply_ok(s);
  s->reply.add_i32("ver", SRV_LOGIN2_VER);
  s->reply.add_string("cert", s->login2_cert);
}

void srv_cmd_login3(srv_session* s, const void* body, int len) {
  static const blobmsg_policy kPolicy[] = {{"lkey", BLOB_ATTR_STRING}};
  const blob_attr* tb[1];
  if (!srv_args(s, kPolicy, 1, tb, body, len)) return;
  // One answer per challenge: the challenge is used up whatever happens.
  const std::string user = std::move(s->login2_user);
  const std::string cert = std::move(s->login2_cert);
  s->login2_user.clear();
  s->login2_cert.clear();
  if (cert.empty()) {
    srv_reply_err(s, VERR_INVALID_PARAMETER, "no login challenge pending");
    return;
  }
  if (refused_locked(s, user)) return;
  std::string passwd;
  bool known = lookup(s, user, &passwd);
  bool ok = srv_auth_equal(vozo_login_key(user, passwd, cert), blobmsg_get_string(tb[0]));
  if (!known || !ok) return refuse(s, user, known ? "wrong password" : "unknown user");
  if (!accept_login(s, user)) return;
  srv_reply_ok(s);
}
