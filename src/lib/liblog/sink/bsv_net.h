// The "bsv" network packet that carries one binary record to a collector:
//
//   0  "bsv"                      16 u64 bid (0)         38 u8  os_id (5)
//   3  u8  flags                  24 u64 stime           39 u8  arch_id (1)
//   4  u16 total length with CRC  32 u32 ver_id          40 u16 type_id
//   6  u16 packet type (5)        36 u16 app_id          42 host name NUL,
//   8  u64 sid (MAC address)                               record bytes
//   end u8 CRC-8/SMBUS over the bytes from offset 3 to the one before it
//
// Flags: bit 0 big-endian integers, bit 1 CRC present (always), bit 2 the
// bytes from offset 4 on are enciphered (RC4, keyed afresh per packet with
// the sink's 16-byte key, applied after the CRC was appended).
//
// Pure functions except the process facts (taken once, any thread).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t BSV_NET_HEAD = 42;
// Packets stay single datagrams of at most 1472 bytes: 1471 before the CRC.
inline constexpr size_t BSV_NET_MAX = 1472;
inline constexpr uint8_t BSV_NET_F_BIG = 0x01;
inline constexpr uint8_t BSV_NET_F_CRC = 0x02;
inline constexpr uint8_t BSV_NET_F_CIPHER = 0x04;
inline constexpr uint16_t BSV_NET_PKT_TYPE = 5;

using bsv_key = std::array<uint8_t, 16>;

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final xor.
uint8_t bsv_crc8(const uint8_t* data, size_t len);
// RC4 with `key`, in place.
void bsv_rc4(const bsv_key& key, uint8_t* data, size_t len);

// Builds the packet of a record of type `type_id` into `out` (BSV_NET_MAX
// bytes); host name and record are cut to fit. Gives the packet length.
// `key` null: plain packet (flags 0x02); else enciphered (flags 0x06).
size_t bsv_net_packet_build(const uint8_t* rec, size_t rec_len, uint16_t type_id, const bsv_key* key,
                            uint8_t* out);

// The program number of a program name: 1 zidi, 2 vozo, else 0.
uint16_t bsv_app_id(const char* name);
