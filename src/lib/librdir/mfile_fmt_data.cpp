// Length-prefixed data records of read-list replies.
#include <cstring>

#include "libpal/err/check.h"
#include "librdir/mfile_fmt.h"

namespace {

// Packs and unpacks the records of read replies, a big-endian word followed by its payload. The
// two top bits of the word flag an error and the low 30 hold the length, so one word tells the
// decoder which form follows. Both append functions build their header through the same setter.
constexpr uint32_t F_OPEN_ERR = 0x80000000u;
constexpr uint32_t F_READ_ERR = 0x40000000u;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would reach
// the sign bit.
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

int libmfile_read_set_data_len_err(uint8_t header[MFILE_DATA_HDR_LEN], uint32_t dlen, int kind) {
  // A longer length would spill into the flag bits.
  PL_CHK_ASSERT(dlen <= RDIR_MAX_MLEN, -1);
  uint32_t word = dlen;
  if (kind == MFILE_DATA_OPEN_ERR) word |= F_OPEN_ERR;
  if (kind == MFILE_DATA_READ_ERR) word |= F_READ_ERR;
  put_be32(header, word);
  return 0;
}

int libmfile_read_append_data(std::string* out, const void* data, size_t len) {
  // Checked at full size_t width, before the cast below could cut the length.
  if (len > RDIR_MAX_MLEN) return -1;
  uint8_t hdr[MFILE_DATA_HDR_LEN];
  libmfile_read_set_data_len_err(hdr, static_cast<uint32_t>(len), MFILE_DATA_OK);
  out->append(reinterpret_cast<const char*>(hdr), sizeof hdr);
  if (len > 0) out->append(static_cast<const char*>(data), len);
  return 0;
}

// An open failure with code 2 becomes 80 00 00 04 00 00 00 02.
int libmfile_read_append_err(std::string* out, int kind, int32_t err) {
  uint8_t rec[2 * MFILE_DATA_HDR_LEN];
  libmfile_read_set_data_len_err(rec, MFILE_DATA_HDR_LEN, kind);
  put_be32(rec + MFILE_DATA_HDR_LEN, static_cast<uint32_t>(err));
  out->append(reinterpret_cast<const char*>(rec), sizeof rec);
  return 0;
}

int libmfile_read_get_data_len_err(const uint8_t* buf, size_t alen, size_t* consumed, mfile_data_rec* out) {
  PL_CHK_ASSERT(alen>=4, -1);
  const uint32_t word = get_be32(buf);
  const uint32_t len = word & RDIR_MAX_MLEN;
  out->open_failed = (word & F_OPEN_ERR) != 0;
  out->read_failed = (word & F_READ_ERR) != 0;
  out->err = 0;
  out->len = len;
  out->data.clear();
  // The flags decide first, since a flagged payload is a code and leaves `data` empty.
  if (out->open_failed || out->read_failed) {
    PL_CHK_ASSERT(len==4, -1);
    PL_CHK_ASSERT(alen>=8, -1);
    out->err = static_cast<int32_t>(get_be32(buf + 4));
    *consumed = 8;
    return 0;
  }
  // The sum cannot wrap, as `len` is at most 0x3fffffff.
  PL_CHK_ASSERT(alen>=len+4, -1);
  out->data.assign(reinterpret_cast<const char*>(buf + 4), len);
  *consumed = 4 + static_cast<size_t>(len);
  return 0;
}
