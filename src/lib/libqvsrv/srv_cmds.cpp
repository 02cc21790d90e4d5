// Command routing, the login gate, goodbye, server information and the
// block-device listing.
#include "libqvsrv/srv_cmds.h"

#include <sys/utsname.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <vector>

#include "liblog/log2.h"
#include "libqvsd/vozo_cmd.h"
#include "libqvsrv/srv_file_cmds.h"

namespace {

// Finds a request's handler by walking one constant table, whose rows also say which commands may
// run before a login. srv_dispatch passes the raw body on; the file handlers then call srv_args to
// turn it into an array of attributes that are all present. A refused or unknown command is
// answered here and reaches no handler. The two report handlers ignore the body, build their whole
// text first, then start the reply with srv_reply_ok and append the text as one string.
constexpr const char* kTag = "vozo";

void cmd_goodbye(srv_session* s, const void*, int) { s->done = true; }

// Server information: lines of name=[value].
void cmd_info(srv_session* s, const void*, int) {
  struct utsname u {};
  uname(&u);
  std::string info;
  info += "ver=[" + s->srv.settings.version + "]\n";
  info += "plat=[linux]\n";
  info += std::string("arch=[") + u.machine + "]\n";
  // Width of this program's pointers, not of the kernel: 8-byte pointers give 64, while a 32-bit
  // build on a 64-bit kernel gives 32.
  info += "bit=[" + std::to_string(sizeof(void*) * 8) + "]\n";
  info += std::string("order=[") + (std::endian::native == std::endian::little ? "little" : "big") + "]\n";
  info += std::string("is_root=[") + (geteuid() == 0 ? "1" : "0") + "]\n";
  info += "log_file=[]\n";
  srv_reply_ok(s);
  s->reply.add_string("info", info);
}

// Block devices of the machine: one line "name<TAB>size in bytes" for each
// entry of /sys/block, in name order.
void cmd_lsblk(srv_session* s, const void*, int) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error_code the constructor does not throw: if the directory cannot be opened the loop
  // runs zero times and the answer is a success with an empty list.
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    // Stays 0 when the size file cannot be opened, so the device is still listed, with size 0.
    unsigned long long sectors = 0;
    std::ifstream("/sys/block/" + name + "/size") >> sectors;
    // The kernel counts in units of 512 bytes whatever the device's own block size: 2048 units
    // give 1048576 bytes.
    text += name + "\t" + std::to_string(sectors * 512) + "\n";
  }
  srv_reply_ok(s);
  s->reply.add_string("lsblk", text);
}

struct cmd_entry {
  int cmd;
  bool before_login;  // allowed before a login
  void (*fn)(srv_session*, const void*, int);
};

// The first row with a matching number wins, so a number belongs here once. Several numbers may
// share a handler, which can tell them apart by s->ch.recv_cmd, as srv_cmd_read does.
constexpr cmd_entry kCmds[] = {
    {VOZO_CMD_LOGIN, true, srv_cmd_login},
    {VOZO_CMD_BYE, true, cmd_goodbye},
    {VOZO_CMD_LSBLK, false, cmd_lsblk},
    {VOZO_CMD_INFO, false, cmd_info},
    {VOZO_CMD_STATFS, false, srv_cmd_statfs},
    {VOZO_CMD_STAT, false, srv_cmd_stat},
    {VOZO_CMD_STAT_NS, false, srv_cmd_stat},
    {VOZO_CMD_IOCTL2, false, srv_cmd_ioctl_reply},
    {VOZO_CMD_IOCTL, false, srv_cmd_ioctl},
    {VOZO_CMD_LSTAT, false, srv_cmd_lstat},
    {VOZO_CMD_OPENDIR, false, srv_cmd_opendir},
    {VOZO_CMD_READDIR, false, srv_cmd_readdir},
    {VOZO_CMD_CLOSEDIR, false, srv_cmd_closedir},
    {VOZO_CMD_READDIR_NS, false, srv_cmd_readdir_ns},
    {VOZO_CMD_OPENDIR2, false, srv_cmd_opendir2},
    {VOZO_CMD_WRITE_SMALL, false, srv_cmd_write_small},
    {VOZO_CMD_OPEN, false, srv_cmd_open},
    {VOZO_CMD_CLOSE, false, srv_cmd_close},
    {VOZO_CMD_READ, false, srv_cmd_read},
    {VOZO_CMD_WRITE, false, srv_cmd_write},
    {VOZO_CMD_FD_OP, false, srv_cmd_fd_op},
    {VOZO_CMD_SEEK, false, srv_cmd_seek},
    {VOZO_CMD_SET_SIZE, false, srv_cmd_set_size},
    {VOZO_CMD_FILE_INFO, false, srv_cmd_file_info},
    {VOZO_CMD_FSTAT, false, srv_cmd_fstat},
    {VOZO_CMD_SET_FTIME, false, srv_cmd_set_ftime},
    {VOZO_CMD_RANGE_OP, false, srv_cmd_range_op},
    {VOZO_CMD_WOPEN, false, srv_cmd_wopen},
    {VOZO_CMD_OPEN2, false, srv_cmd_open2},
    {VOZO_CMD_FSTAT_NS, false, srv_cmd_fstat},
    {VOZO_CMD_SET_FTIME_NS, false, srv_cmd_set_ftime},
    {VOZO_CMD_PREAD, false, srv_cmd_read},
    {VOZO_CMD_PWRITE, false, srv_cmd_write},
    {VOZO_CMD_LOGIN2, true, srv_cmd_login2},
    {VOZO_CMD_LOGIN2_KEY, true, srv_cmd_login3},
};

}  // namespace

bool srv_args(srv_session* s, const blobmsg_policy* policy, int count, const blob_attr** tb, const void* body,
              int len) {
  blobmsg_parse_any(policy, count, tb, body, len);
  // Every attribute within count is required; a command with a short form passes a smaller count.
  // The first gap ends the check, so one error is answered.
  for (int i = 0; i < count; ++i) {
    if (tb[i] == nullptr) {
      srv_reply_err(s, VERR_INVALID_PARAMETER, std::string("missing attribute ") + policy[i].name);
      return false;
    }
  }
  return true;
}

void srv_dispatch(srv_session* s, int cmd, const void* body, int len) {
  for (const cmd_entry& c : kCmds) {
    if (c.cmd != cmd) continue;
    // Tested after the match, so before a login an unknown number still gets "not supported",
    // while a known one is denied.
    if (!c.before_login && !s->logged_in) {
      LOG2(LOG2_INFO, kTag, "cmd=%d from %s before login: refused\n", cmd, s->peer_addr.c_str());
      srv_reply_err(s, VERR_ACCESS_DENIED, "login required");
      return;
    }
    c.fn(s, body, len);
    return;
  }
  LOG2(LOG2_DBG, kTag, "cmd=%d from %s: unsupported\n", cmd, s->peer_addr.c_str());
  srv_reply_err(s, VERR_NOT_SUPPORTED, VOZO_UNSUPPORTED_TEXT);
}
