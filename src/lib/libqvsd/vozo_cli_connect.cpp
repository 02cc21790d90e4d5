// Opening, reconnecting and closing a client context.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libnet/net_open.h"
#include "libnet/net_rtt.h"
#include "libnet/url.h"
#include "libnet/url_query.h"
#include "liblog/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/err/check.h"
#include "libpal/utils/var_check.h"
#include "libqvsd/vozo_cli.h"
#include "libqvsd/vozo_cli_call.h"
#include "libqvsd/vozo_cli_dir.h"
#include "libqvsd/vozo_cli_file.h"
#include "libqvsd/vozo_cli_info.h"
#include "libqvsd/vozo_cli_login.h"
#include "libqvsd/vozo_cli_passwd.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsd/vozo_frame.h"

namespace {

constexpr const char* kTag = "sdcli";
constexpr uint16_t kPort = 6688;
constexpr uint16_t kTlsPort = 6686;
constexpr uint32_t kSockBuf = 0x200000;

int timeout_s(const char* url, const char* key, const char* shown, int def) {
  // The value is in seconds and the callers multiply by 1000, so a default of 6 ends up as 6000
  // ms. `shown` is the name passed to the range check and may differ from the URL key.
  return var_int_check(shown, url_get_query_int(url, key, def), 1, 600, def);
}

// Connects c->conn to the URL with the port filled in. 0 or -1 (c->err).
int open_conn(vozo_cli* c) {
  url_info u;
  // The result needs no check because vozo_cli_connect3_imp has already parsed this same text. The
  // port is then replaced by the resolved one, so a reconnect goes to the same place as the first
  // connect.
  url_parser(&u, c->url.c_str());
  u.port = c->port;
  std::string target = url_build(u);  // holds the password: never log
  sock_cli_opts o;
  o.connect_timeout_ms = c->connect_timeout_ms;
  o.buf_size = kSockBuf;
  // The options point at the context's own stop flag, so the context must stay alive while the
  // connection is being opened.
  o.stop = &c->stop;
  c->conn.timeout_ms = c->read_timeout_ms;
  if (net_open3(&c->conn, target.c_str(), &o, &c->err) != 0) {
    LOG2(LOG2_VERB, kTag, "connect ip=%s port=%d failed\n", c->host.c_str(), c->port);
    return -1;
  }
  c->chan.conn = &c->conn;
  // The context may have talked over an earlier connection; the peer's protocol is reset so that
  // nothing learned there carries over.
  c->chan.peer_proto = 0;
  return 0;
}

// A codec the client can use after the server took it. A status.
int open_codec(vozo_cli* c, const std::string& name) {
  std::memset(c->pack.name, 0, sizeof c->pack.name);
  std::strncpy(c->pack.name, name.c_str(), sizeof c->pack.name - 1);
  int r = zcomp_open(&c->pack);
  if (r != 0) {
    LOG2(LOG2_DBG, kTag, "cli_ioctl_imp ret=%d\n", r);
    return VOZO_UNPACK_ERR;
  }
  return VOZO_OK;
}

// Tells the server the codec and asks for its information in one go: both
// requests leave together. The codec's exchange, timed, gives the round
// trip, so no request is made only to measure it. A status.
int codec_and_info(vozo_cli* c, const std::string& name, std::string* info) {
  const int64_t t0 = os_clock_us();
  vozo_inflight w;
  w.answer_max = 4096 + 64;
  int st = cli_file_ioctl_send(c, 0, VOZO_CODE_SET_PACK, name, w);
  if (st == VOZO_OK) st = cli_info_send(c);
  if (st != VOZO_OK) return st;
  st = cli_file_ioctl_recv(c);
  const int64_t rtt = os_clock_us() - t0;
  const int info_st = cli_info_recv(c, info);
  if (st != VOZO_OK) return st;
  c->rtt_us = static_cast<int>(std::clamp<int64_t>(rtt, 1, INT32_MAX));
  if (info_st != VOZO_OK) return info_st;
  return open_codec(c, name);
}

// "HOST:PORT: WHY", so that a user knows which daemon a failure concerns
// ("HOST:PORT speaks TLS: ..." for a TLS port reached without TLS). A text
// that already names the host (a name that does not resolve) stays.
void name_endpoint(const vozo_cli& c, errp* e) {
  const std::string why = errp_str(e);
  if (why.starts_with(c.host + ":")) return;
  std::string where = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  where += ":" + std::to_string(c.port);
  e->msg = why == VOZO_TLS_PEER_TEXT ? where + " " + why : where + ": " + why;
}

// A peer that closes a plain connection before its first answer may be a
// TLS port that sent nothing: say so, as the likely fix.
void hint_tls(const vozo_cli& c, errp* e) {
  url_info u;
  url_parser(&u, c.url.c_str());
  if (net_scheme_tls(u.protocol) || c.conn.closed == 0 || c.chan.peer_proto != 0) return;
  if (e->msg.ends_with(VOZO_TLS_PEER_TEXT)) return;
  e->msg += " before answering (if that port speaks TLS, use qvps://)";
}

std::unique_ptr<vozo_cli> fail(std::unique_ptr<vozo_cli> c, int st, errp* e) {
  vozo_cli_set_last_error(c.get(), st);
  errp_assign(e, &c->err);
  name_endpoint(*c, e);
  hint_tls(*c, e);
  return nullptr;
}

}  // namespace

void vozo_cli_init() {}

vozo_cli::vozo_cli() = default;
vozo_cli::~vozo_cli() = default;

std::unique_ptr<vozo_cli> vozo_cli_connect3_imp(const char* url, const sock_cli_opts* opts, bool login, errp* e) {
  PL_ASSERT(e != nullptr);
  url_info u;
  if (url == nullptr || url_parser(&u, url) != 0) {
    ERRP_SET(e, VERR_INVALID_PARAMETER, "url syntax error");
    return nullptr;
  }
  auto c = std::make_unique<vozo_cli>();
  c->url = url;
  c->host = u.host;
  c->port = u.port != 0 ? u.port : (u.protocol == "qvps" ? kTlsPort : kPort);
  c->connect_timeout_ms = timeout_s(url, "connect_timeout", "conn_timeout", 6) * 1000;
  c->read_timeout_ms = timeout_s(url, "read_timeout", "read_timeout", 15) * 1000;
  c->write_timeout_ms = timeout_s(url, "write_timeout", "write_timeout", 8) * 1000;
  if (opts != nullptr) c->connect_timeout_ms = opts->connect_timeout_ms;
  c->user = u.user;
  if (vozo_cli_password(u, url, &c->passwd, e) != 0) return nullptr;
  c->login_plain = url_get_query_str(url, "login", "") == "plain";
  if (open_conn(c.get()) != 0) {
    errp_assign(e, &c->err);
    name_endpoint(*c, e);
    return nullptr;
  }
  std::string pack = url_get_query_str(url, "pack", "lz4");
  if (pack.size() > 15) pack.resize(15);
  if (login) {
    int st = cli_init(c.get(), c->user, c->passwd);
    if (st != VOZO_OK) {
      LOG2(LOG2_VERB, kTag, "cli_init ret=%d\n", st);
      // A refusal must read as a failed login whatever the server's words;
      // a full server did not refuse the login.
      if (st == VOZO_SRV_ERR && c->last_error != VOZO_ERR_SERVER_FULL && c->last_error_str.rfind("login", 0) != 0)
        c->last_error_str = "login failed: " + c->last_error_str;
      return fail(std::move(c), st, e);
    }
  }
  std::string info;
  int st = codec_and_info(c.get(), pack, &info);
  if (st != VOZO_OK) return fail(std::move(c), st, e);
  vozo_cli_set_info(c.get(), info);
  LOG2(LOG2_VERB, kTag, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n",
       c->host.c_str(), c->port, c->read_timeout_ms, c->write_timeout_ms, c->block_size, c->pack.name);
  return c;
}

std::unique_ptr<vozo_cli> vozo_cli_connect(const char* url, errp* e) {
  return vozo_cli_connect3_imp(url, nullptr, true, e);
}

int vozo_cli_block_size(vozo_cli* c) {
  if (c->block_size > 0) return c->block_size;
  if (c->bs_share != nullptr && c->bs_share->bs.load() > 0) return c->block_size = c->bs_share->bs.load();
  if (c->rtt_us <= 0) {
    // Not measured at the connect (a context made by hand): one no-op.
    const int64_t t0 = os_clock_us();
    const int st = cli_file_ioctl(c, 0, VOZO_CODE_NOOP, "");
    if (st != VOZO_OK && !(st == VOZO_SRV_ERR && c->last_error_str == VOZO_UNSUPPORTED_TEXT)) {
      vozo_cli_set_last_error(c, st);
      return -1;
    }
    c->rtt_us = static_cast<int>(std::clamp<int64_t>(os_clock_us() - t0, 1, INT32_MAX));
  }
  const double rtt_ms = c->rtt_us / 1000.0;
  const int bs = net_rtt_block_size(rtt_ms);
  c->block_size = bs;
  if (c->bs_share != nullptr) c->bs_share->bs.store(bs);
  LOG2(LOG2_DBG, kTag, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt_ms);
  return bs;
}

std::unique_ptr<vozo_cli> vozo_cli_connect_bs(const char* url, std::shared_ptr<vozo_bs_share> share, errp* e) {
  std::unique_ptr<vozo_cli> c = vozo_cli_connect3_imp(url, nullptr, true, e);
  // The share is attached after the connect, so it first matters when vozo_cli_block_size finds no
  // size in the context.
  if (c != nullptr) c->bs_share = std::move(share);
  return c;
}

std::unique_ptr<vozo_cli> vozo_cli_connect_nologin(const char* url, errp* e) {
  return vozo_cli_connect3_imp(url, nullptr, false, e);
}

void vozo_cli_exit_imp(std::unique_ptr<vozo_cli> c, bool say_bye) {
  if (c == nullptr) return;
  LOG2(LOG2_VERB, kTag, "==>\n");
  // The farewell goes out only on a connection that is still open. Neither its result nor an
  // answer is waited for, so a dead peer does not hold up the exit here.
  if (say_bye && c->conn.fd >= 0 && c->conn.closed == 0) {
    vozo_send_request(&c->chan, VOZO_CMD_BYE, vozo_cli_req(c.get()).data(), c->req.len());
  }
  net_close(&c->conn);
  LOG2(LOG2_VERB, kTag, "<==\n");
}

void vozo_cli_exit(std::unique_ptr<vozo_cli> c) { vozo_cli_exit_imp(std::move(c), true); }

int vozo_cli_reconnect(vozo_cli* c) {
  vozo_cli_drop_inflight(c, VOZO_NET_ERR);
  net_close(&c->conn);
  if (open_conn(c) != 0) return -1;
  int st = cli_init(c, c->user, c->passwd);
  if (st != VOZO_OK) {
    vozo_cli_set_last_error(c, st);
    return -1;
  }
  return 0;
}

void vozo_cli_abort(vozo_cli* c) {
  // Only a flag is stored: the socket is not closed and nothing is sent. A null context is
  // ignored.
  if (c != nullptr) c->conn.cancel.store(1);
}
