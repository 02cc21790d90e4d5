// The frame of the vozo protocol and one framed exchange channel, used by
// the client context and by the daemon's sessions alike.
//
// Frame, both directions: "Q" "V", a protocol byte, a command byte, then the
// body, one root attribute whose own header gives the body's length (at
// least 4 bytes). A channel moves frames over a net_conn; it owns the
// receive buffer (grown to the largest frame seen, never shrunk) and is
// used by one thread at a time.
#pragma once
#include <cstdint>
#include <vector>

#include "libnet/net_conn.h"
#include "libpal/err/verr.h"

inline constexpr uint8_t VOZO_MAGIC0 = 'Q';
inline constexpr uint8_t VOZO_MAGIC1 = 'V';

// The error text of a reply that is a TLS record (an alert or a handshake,
// 0x15 or 0x16 then major version 3) where a frame should be: the port
// speaks TLS and the URL must say qvps://.
inline constexpr const char* VOZO_TLS_PEER_TEXT = "speaks TLS: use qvps://";
inline constexpr int VOZO_FRAME_HEAD = 4;

// Exchange status: the result of one exchange.
enum vozo_status : int {
  VOZO_OK = 0,
  VOZO_NET_ERR = 1,       // read or write failed, or the peer closed
  VOZO_NET_DATA_ERR = 2,  // bad magic, or a body that does not parse
  VOZO_TIMEOUT_ERR = 3,   // nothing arrived within the time-out
  VOZO_SRV_ERR = 4,       // the server answered with a non-zero "errno"
  VOZO_MEM_ERR = 5,       // receive buffer could not be grown
  VOZO_USER_STOP = 6,
  VOZO_UNPACK_ERR = 7,
  VOZO_DATA_LEN_ERR = 8,  // short header or body
  VOZO_PATH_ERR = 9,      // a composite path with no name
  VOZO_UNSUPPORTED = 10,  // the operation is unsupported by this server
};
// "ok", "net error", ... ; "unkown error" for other values.
const char* vozo_status_str(int status);

struct vozo_chan {
  net_conn* conn = nullptr;
  uint8_t proto = 1;           // protocol byte written at offset 2
  int peer_proto = 0;          // byte 2 of the first frame received (0 until then)
  uint8_t last_cmd = 0;        // command byte of the last frame sent
  uint8_t recv_cmd = 0;        // command byte of the last frame received
  std::vector<uint8_t> rbuf;   // last body received
  std::vector<uint8_t> sbuf;   // a small frame put together for one write
  errp err;                    // why the last receive failed
};

// Sends one frame: `cmd` and the root attribute `attr` of padded length
// `len` (>= 4). Answers 0 even when the write fails: the failure shows up
// as the error of the next receive. A length below 4 is refused (status 8).
int vozo_send_request(vozo_chan* ch, int cmd, const void* attr, int len);
// Receives one frame into ch->rbuf; *len gets the body length. A status;
// ch->err says what was wrong.
int vozo_recv_request_len(vozo_chan* ch, int* len);
