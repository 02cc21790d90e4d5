// vozo_ver_num: numeric comparison of dotted version texts.
#include "libqvsd/vozo_version.h"

#include <cctype>

// Packs up to four parts into 16-bit slots, highest first, so integers compare like versions:
// "1.5.3" gives 0x0001000500030000, and null gives 0.
uint64_t vozo_ver_num(const char* ver) {
  uint64_t out = 0;
  const char* p = ver != nullptr ? ver : "";
  for (int part = 0; part < 4; ++part) {
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    out |= (v & 0xffff) << (16 * (3 - part));
    if (*p != '.') break;
    ++p;
  }
  return out;
}
