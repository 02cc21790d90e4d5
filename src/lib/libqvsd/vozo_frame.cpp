// Frame writer and reader. The reader checks the magic and the body length
// from the root header before it allocates or reads the body.
#include "libqvsd/vozo_frame.h"

#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libqvsd/blob_format.h"

namespace {
// Sending splits the root attribute: its first four bytes, which hold the length, travel in an
// eight-byte head behind the magic, protocol and command bytes, and the rest follows. Receiving
// joins the two again, reading the rest into rbuf behind a four-byte gap that the root header
// fills last. Each received body overwrites the one before, so a caller must be done with rbuf
// before it receives again.
constexpr const char* kTag = "sdcli";
// Frames up to this size are copied together with their header.
constexpr int kOneWriteMax = 64 * 1024;
}

const char* vozo_status_str(int status) {
  switch (status) {
    case VOZO_OK: return "ok";
    case VOZO_NET_ERR: return "net error";
    case VOZO_NET_DATA_ERR: return "net data error";
    case VOZO_TIMEOUT_ERR: return "timeout error";
    case VOZO_SRV_ERR: return "vozo srv error";
    case VOZO_MEM_ERR: return "memory error";
    case VOZO_USER_STOP: return "user stop error";
    case VOZO_UNPACK_ERR: return "unpack data error";
    case VOZO_DATA_LEN_ERR: return "data len error";
    default: return "unkown error";
  }
}

int vozo_send_request(vozo_chan* ch, int cmd, const void* attr, int len) {
  ch->last_cmd = static_cast<uint8_t>(cmd);
  // The head built below copies a[0] to a[3], so a shorter attribute would be read past its end.
  // last_cmd has changed by then, even though nothing is sent.
  if (len < static_cast<int>(BLOB_HEAD_LEN)) {
    LOG2(LOG2_DBG, kTag, "reqest need len >= 4 [len=%d]\n", len);
    return VOZO_DATA_LEN_ERR;
  }
  const uint8_t* a = static_cast<const uint8_t*>(attr);
  uint8_t head[8] = {VOZO_MAGIC0, VOZO_MAGIC1, ch->proto, static_cast<uint8_t>(cmd), a[0], a[1], a[2], a[3]};
  // A small frame leaves in one write: a relay that forwards each write as
  // it comes (an HTTP proxy without TCP_NODELAY) would hold a separately
  // written body until the header is acknowledged, some 40 ms a request.
  if (len <= kOneWriteMax) {
    // The head already carries the attribute's first four bytes, so a 20-byte attribute makes a
    // 24-byte frame: 8 of head and 16 of body.
    ch->sbuf.resize(sizeof head + len - 4);
    memcpy(ch->sbuf.data(), head, sizeof head);
    memcpy(ch->sbuf.data() + sizeof head, a + 4, len - 4);
    const int n = static_cast<int>(ch->sbuf.size());
    if (net_write(ch->conn, ch->sbuf.data(), n) != n) LOG2(LOG2_VERB, kTag, "net_write frame len=%d error\n", n);
    return VOZO_OK;
  }
  if (net_write(ch->conn, head, sizeof head) != static_cast<int>(sizeof head)) {
    LOG2(LOG2_VERB, kTag, "net_write head len=%d error\n", static_cast<int>(sizeof head));
    return VOZO_OK;
  }
  if (net_write(ch->conn, a + 4, len - 4) != len - 4) LOG2(LOG2_VERB, kTag, "net_write data len=%d error\n", len - 4);
  return VOZO_OK;
}

int vozo_recv_request_len(vozo_chan* ch, int* len) {
  *len = 0;
  uint8_t head[8];
  int n = net_read(ch->conn, head, sizeof head);
  if (n < 0) {
    errp_assign(&ch->err, &ch->conn->err);
    return VOZO_NET_ERR;
  }
  if (n == 0) {
    // A read of nothing means either a closed peer or a quiet one; only the connection's closed
    // flag tells them apart.
    if (ch->conn->closed) {
      ERRP_SET(&ch->err, VERR_NET_CONN_RESET_NET, "peer closed the connection");
      return VOZO_NET_ERR;
    }
    ERRP_SET(&ch->err, VERR_TIMEOUT, "no frame within the read time-out");
    return VOZO_TIMEOUT_ERR;
  }
  // This test comes before the length check because a plain TLS alert record is 7 bytes, which
  // would otherwise be reported as a short header.
  if (n >= 2 && (head[0] == 0x15 || head[0] == 0x16) && head[1] == 0x03) {
    LOG2(LOG2_VERB, kTag, "a TLS record %02x %02x where a frame should be\n", head[0], head[1]);
    ERRP_SET(&ch->err, -466, "%s", VOZO_TLS_PEER_TEXT);  // protocol error
    return VOZO_NET_ERR;
  }
  if (n != static_cast<int>(sizeof head)) {
    LOG2(LOG2_VERB, kTag, "net_read head len=%d need=%d\n", n, static_cast<int>(sizeof head));
    ERRP_SET(&ch->err, VERR_READ_ERROR, "frame header: %d of 8 bytes", n);
    return VOZO_DATA_LEN_ERR;
  }
  if (head[0] != VOZO_MAGIC0 || head[1] != VOZO_MAGIC1) {
    LOG2(LOG2_VERB, kTag, "magic error %02x %02x\n", head[0], head[1]);
    ERRP_SET(&ch->err, VERR_PARSE_ERROR, "frame magic %02x %02x", head[0], head[1]);
    return VOZO_NET_DATA_ERR;
  }
  if (ch->peer_proto == 0) ch->peer_proto = head[2];
  ch->recv_cmd = head[3];
  uint32_t root = blob_get_be32(head + 4);
  size_t body = root & BLOB_ATTR_LEN_MASK;
  // The length counts the four header bytes already read; a length of 0 would make the read size
  // below -4.
  if (body < BLOB_HEAD_LEN) {
    ERRP_SET(&ch->err, VERR_PARSE_ERROR, "frame body length %zu is shorter than 4 bytes", body);
    LOG2(LOG2_VERB, kTag, "%s\n", ch->err.msg.c_str());
    return VOZO_DATA_LEN_ERR;
  }
  size_t padded = blob_pad4(body);
  if (ch->rbuf.size() < padded + 4) {
    try {
      // Swapping in a new vector avoids copying the old body, as a resize that reallocates would.
      std::vector<uint8_t> grown(padded + 4);
      ch->rbuf.swap(grown);
    } catch (const std::bad_alloc&) {
      LOG2(LOG2_ERR, kTag, "malloc [%d] erorr\n", static_cast<int>(padded + 4));
      ch->rbuf.clear();
      ERRP_SET(&ch->err, VERR_NO_MEMORY, nullptr);
      return VOZO_MEM_ERR;
    }
  }
  // For a body length of 13, padded is 16, so 12 bytes are still to come and *len ends as 16,
  // padding included.
  int want = static_cast<int>(padded - 4);
  n = net_read(ch->conn, ch->rbuf.data() + 4, want);
  if (n < 0) {
    errp_assign(&ch->err, &ch->conn->err);
    return VOZO_NET_ERR;
  }
  if (n != want) {
    LOG2(LOG2_DBG, kTag, "net_read len=%d need=%d\n", n, want);
    ERRP_SET(&ch->err, VERR_READ_ERROR, "frame body: %d of %d bytes", n, want);
    return VOZO_DATA_LEN_ERR;
  }
  // With the header in place rbuf starts with a whole attribute. *len is set only here, so it
  // stays 0 on every failure.
  std::memcpy(ch->rbuf.data(), head + 4, 4);
  *len = static_cast<int>(padded);
  return VOZO_OK;
}
