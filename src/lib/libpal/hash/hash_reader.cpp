// Read-ahead buffer of the file hasher.
#include "libpal/hash/hash_reader.h"

#include <algorithm>
#include <cstring>

// Small reads are copied out of one buffer that refill() loads at the requested offset, while
// large ones go straight to read_full(). Both rely on read_full() repeating short reads until the
// length is met or the file ends.
int64_t hash_reader::read_full(uint8_t* dst, int64_t len, int64_t off) {
  int64_t done = 0;
  while (done < len) {
    const int64_t n = read_(user_, dst + done, len - done, off + done);
    if (n < 0) return n;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t hash_reader::refill(int64_t off) {
  if (buf_.empty()) buf_.resize(kBufferSize);
  int64_t want = kBufferSize;
  // At or past the known size the full request stands, so the read procedure itself reports the
  // end.
  if (file_size_ > off) want = std::min(want, file_size_ - off);
  buf_off_ = pos_ = off;
  // Emptied first, so a failed read leaves no stale bytes to serve.
  buf_len_ = 0;
  const int64_t n = read_full(buf_.data(), want, off);
  if (n > 0) buf_len_ = n;
  return n;
}

int64_t hash_reader::read(void* dst, int64_t len, int64_t off) {
  auto out = static_cast<uint8_t*>(dst);
  if (len >= kBufferSize) return read_full(out, len, off);
  int64_t done = 0;
  while (done < len) {
    const int64_t at = off + done;
    const int64_t end = buf_off_ + buf_len_;
    // Any jump, even within the buffered range, refills.
    if (at != pos_ || at >= end) {
      const int64_t n = refill(at);
      if (n < 0) return n;
      if (n == 0) break;
      continue;
    }
    const int64_t take = std::min(len - done, end - at);
    std::memcpy(out + done, buf_.data() + (at - buf_off_), size_t(take));
    done += take;
    pos_ += take;
  }
  return done;
}
