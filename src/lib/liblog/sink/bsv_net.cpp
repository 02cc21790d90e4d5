// The bsv network packet: header, process facts, CRC-8 and enciphering.
#include "liblog/sink/bsv_net.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "libpal/env/app_info.h"

namespace {

// Wraps one binary record into a datagram: fixed header, host name, record bytes and checksum,
// optionally enciphered. bsv_net_packet_build drives the other functions and writes straight into
// the caller's buffer. The machine id and host name are looked up on the first packet and then
// kept, while the start time dates from static initialization. The closing steps depend on their
// order: the length must be in the header before the CRC is computed, and the CRC in place before
// the cipher runs over it.
constexpr uint8_t kOsId = 5;
constexpr uint8_t kArchId = 1;

// Taken when the library is loaded, as close to the process start as we get.
const int64_t g_start_time = time(nullptr);

// The hardware address of the first interface that has one, as a number
// (first byte most significant); 0 when there is none.
uint64_t machine_id() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint64_t id = 0;
  for (ifaddrs* a = list; a != nullptr && id == 0; a = a->ifa_next) {
    // An entry may come without an address, so the null test has to precede the family test. An
    // all-zero address leaves id at 0, and the search goes on to the next interface.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The address 02:00:00:00:00:0a becomes 0x02000000000a; the bound of 8 keeps longer addresses
    // within the 64 bits.
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) id = (id << 8) | ll->sll_addr[i];
  }
  freeifaddrs(list);
  return id;
}

std::string host_name() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is truncated.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "unknown";
  return buf;
}

// Copies bytes because the target need not be aligned for T. The order stays the host's, which the
// packet announces in BSV_NET_F_BIG.
template <typename T>
void put_int(uint8_t* at, T v) {
  memcpy(at, &v, sizeof v);
}

}  // namespace

uint8_t bsv_crc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    // For the single byte 0x01, seven shifts give 0x80 and the eighth drops the top bit and xors
    // in 0x07, so the CRC is 0x07.
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
  }
  return crc;
}

void bsv_rc4(const bsv_key& key, uint8_t* data, size_t len) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[static_cast<size_t>(i) % key.size()]) & 0xff;
    std::swap(s[i], s[j]);
  }
  // Enciphering is an xor with the keystream, so the same call with the same key deciphers.
  for (size_t n = 0, i = 0, j = 0; n < len; ++n) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    data[n] ^= s[(s[i] + s[j]) & 0xff];
  }
}

uint16_t bsv_app_id(const char* name) {
  static const std::pair<const char*, uint16_t> kApps[] = {{"zidi", 1}, {"vozo", 2}};
  for (const auto& [app, id] : kApps) {
    if (name != nullptr && strcmp(name, app) == 0) return id;
  }
  return 0;
}

size_t bsv_net_packet_build(const uint8_t* rec, size_t rec_len, uint16_t type_id, const bsv_key* key,
                            uint8_t* out) {
  static const uint64_t sid = machine_id();
  static const std::string host = host_name();
  uint8_t flags = BSV_NET_F_CRC;
  if constexpr (std::endian::native == std::endian::big) flags |= BSV_NET_F_BIG;
  if (key != nullptr) flags |= BSV_NET_F_CIPHER;
  memcpy(out, "bsv", 3);
  out[3] = flags;
  put_int<uint16_t>(out + 6, BSV_NET_PKT_TYPE);
  put_int<uint64_t>(out + 8, sid);
  put_int<uint64_t>(out + 16, 0);
  put_int<uint64_t>(out + 24, static_cast<uint64_t>(g_start_time));
  put_int<uint32_t>(out + 32, app_get_info().version_num);
  put_int<uint16_t>(out + 36, bsv_app_id(app_get_info().name));
  out[38] = kOsId;
  out[39] = kArchId;
  put_int<uint16_t>(out + 40, type_id);

  size_t room = BSV_NET_MAX - 1 - BSV_NET_HEAD;  // host name and record
  // There are 1429 bytes to share: a 5-character host name takes 6 with its NUL and leaves 1423
  // for the record, whose tail is cut if longer.
  size_t hlen = host.size() + 1 <= room ? host.size() : room - 1;
  memcpy(out + BSV_NET_HEAD, host.data(), hlen);
  out[BSV_NET_HEAD + hlen] = 0;
  room -= hlen + 1;
  size_t rlen = rec_len <= room ? rec_len : room;
  memcpy(out + BSV_NET_HEAD + hlen + 1, rec, rlen);
  size_t len = BSV_NET_HEAD + hlen + 1 + rlen + 1;
  put_int<uint16_t>(out + 4, static_cast<uint16_t>(len));
  // With a 5-character host and a 100-byte record, len is 149: the CRC covers offsets 3 to 147 and
  // sits at 148. The cipher then covers 4 to 148, leaving the flags readable.
  out[len - 1] = bsv_crc8(out + 3, len - 4);
  if (key != nullptr) bsv_rc4(*key, out + 4, len - 4);
  return len;
}
