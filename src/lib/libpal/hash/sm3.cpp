// SM3 compression function, padding and streaming interface.
#include "libpal/hash/sm3.h"

#include <bit>
#include <cstring>

namespace {

// Input of any length is cut into 64-byte blocks, each mixed into the eight chaining words by
// compress(). A digest needs sm3_starts(), then sm3_update() as often as wanted, then
// sm3_finish(), which pads the last block and writes the words out big-endian. Between calls the
// context holds the byte count and the unfinished block, so the way the input is split does not
// change the digest.
constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
uint32_t p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

void compress(uint32_t v[8], const uint8_t block[64]) {
  // Round j also uses w[j + 4], so the last round, 63, reaches w[67].
  uint32_t w[68];
  for (int j = 0; j < 16; ++j) w[j] = load_be32(block + 4 * j);
  for (int j = 16; j < 68; ++j) {
    w[j] = p1(w[j - 16] ^ w[j - 9] ^ std::rotl(w[j - 3], 15)) ^ std::rotl(w[j - 13], 7) ^ w[j - 6];
  }
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 64; ++j) {
    const uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    const uint32_t ss1 = std::rotl(std::rotl(a, 12) + e + std::rotl(t, j % 32), 7);
    const uint32_t ss2 = ss1 ^ std::rotl(a, 12);
    // The first 16 rounds mix by plain XOR; later ones use the majority of a, b, c and let e
    // choose between f and g.
    const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const uint32_t tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
    const uint32_t tt2 = gg + h + ss1 + w[j];
    // The words move along from the oldest to the newest, so each is read before it is
    // overwritten; another order would lose values.
    d = c;
    c = std::rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = std::rotl(f, 19);
    f = e;
    e = p0(tt2);
  }
  // XORing the old chaining value back in makes the step depend on all earlier blocks and hard to
  // invert.
  v[0] ^= a;
  v[1] ^= b;
  v[2] ^= c;
  v[3] ^= d;
  v[4] ^= e;
  v[5] ^= f;
  v[6] ^= g;
  v[7] ^= h;
}

}  // namespace

void sm3_starts(sm3_ctx* ctx) {
  ctx->total[0] = ctx->total[1] = 0;
  std::memcpy(ctx->state, kIv, sizeof kIv);
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void sm3_update(sm3_ctx* ctx, const void* data, size_t len) {
  auto in = static_cast<const uint8_t*>(data);
  // Must be taken before the total is raised, as the count is the only record of how full the
  // buffer is.
  size_t used = ctx->total[0] & 63;
  const uint64_t total = ((uint64_t(ctx->total[1]) << 32) | ctx->total[0]) + len;
  ctx->total[0] = uint32_t(total);
  ctx->total[1] = uint32_t(total >> 32);
  if (used != 0) {
    // With 60 bytes buffered and 10 given, 4 complete the block, which is compressed, and the
    // other 6 start the next one.
    const size_t take = len < 64 - used ? len : 64 - used;
    std::memcpy(ctx->buffer + used, in, take);
    in += take;
    len -= take;
    used += take;
    if (used < 64) return;
    compress(ctx->state, ctx->buffer);
  }
  // Whole blocks are compressed directly from the input, without a copy.
  for (; len >= 64; in += 64, len -= 64) compress(ctx->state, in);
  if (len != 0) std::memcpy(ctx->buffer, in, len);
}

void sm3_finish(sm3_ctx* ctx, uint8_t out[SM3_DIGEST_SIZE]) {
  const uint64_t bits = ((uint64_t(ctx->total[1]) << 32) | ctx->total[0]) << 3;
  size_t used = ctx->total[0] & 63;
  ctx->buffer[used++] = 0x80;
  // The length needs the last 8 bytes. With 55 buffered bytes the marker makes 56 and it still
  // fits; with 56 it makes 57, so this block is zero-filled and the length goes into another.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    compress(ctx->state, ctx->buffer);
    used = 0;
  }
  std::memset(ctx->buffer + used, 0, 56 - used);
  store_be32(ctx->buffer + 56, uint32_t(bits >> 32));
  store_be32(ctx->buffer + 60, uint32_t(bits));
  compress(ctx->state, ctx->buffer);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->state[i]);
}

void sm3(const void* data, size_t len, uint8_t out[SM3_DIGEST_SIZE]) {
  sm3_ctx ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, data, len);
  sm3_finish(&ctx, out);
}
