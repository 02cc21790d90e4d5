// The pcap writer of binary log records.
#include "liblog/sink/log_pcap.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "liblog/sink/sink_file.h"
#include "libpal/os/private_file.h"
#include "libpal/vfile/qvfile.h"

namespace {

// Stores binary records as packets of a pcap capture. Opening writes the file header only into an
// empty file; each write then moves the record's time into a packet header and appends the
// remaining bytes. After each packet the size limit is checked, and an oversized file is rewritten
// without its oldest packets. Records must begin with a 64-bit second count and a 32-bit
// microsecond count in host order.
constexpr uint32_t kSnapLen = 65536;
constexpr size_t kRecordSkip = 12;  // seconds and microseconds go to the packet header

template <typename T>
void put_int(uint8_t* at, T v) {
  memcpy(at, &v, sizeof v);
}

std::vector<uint8_t> file_header(int type) {
  std::vector<uint8_t> h(PCAP_FILE_HEAD);
  put_int<uint32_t>(h.data(), PCAP_MAGIC);
  put_int<uint16_t>(h.data() + 4, 2);
  put_int<uint16_t>(h.data() + 6, 4);
  put_int<int32_t>(h.data() + 8, 0);    // time zone
  put_int<uint32_t>(h.data() + 12, 0);  // accuracy
  put_int<uint32_t>(h.data() + 16, kSnapLen);
  put_int<uint32_t>(h.data() + 20, PCAP_LINK_BASE + static_cast<uint32_t>(type));
  return h;
}

}  // namespace

log_pcap::~log_pcap() {
  if (f_ != nullptr) qvclose(f_);
}

int log_pcap::open(const std::string& path, bool append, int type) {
  path_ = path;
  type_ = type;
  os_create_private_file(path.c_str());  // the capture holds every log line
  f_ = qvopen(path.c_str(), append ? "ab+" : "wb");
  if (f_ == nullptr) return -1;
  if (qvseek(f_, 0, SEEK_END) != 0) return -1;
  if (qvtell(f_) == 0) {
    std::vector<uint8_t> h = file_header(type);
    if (qvwrite(h.data(), h.size(), 1, f_) != 1 || qvflush(f_) != 0) return -1;
  }
  return 0;
}

void log_pcap::write(const uint8_t* rec, size_t len, uint32_t max_size) {
  if (f_ == nullptr || len < kRecordSkip) return;
  uint8_t head[PCAP_PKT_HEAD];
  uint64_t sec = 0;
  uint32_t usec = 0;
  memcpy(&sec, rec, 8);
  memcpy(&usec, rec + 8, 4);
  // A 100-byte record yields 88 data bytes, entered as both the captured and the original length
  // because nothing is cut here.
  const auto data_len = static_cast<uint32_t>(len - kRecordSkip);
  put_int<uint32_t>(head, static_cast<uint32_t>(sec));
  put_int<uint32_t>(head + 4, usec);
  put_int<uint32_t>(head + 8, data_len);
  put_int<uint32_t>(head + 12, data_len);
  qvwrite(head, sizeof head, 1, f_);
  qvwrite(rec + kRecordSkip, data_len, 1, f_);
  limit(max_size);
  qvflush(f_);
}

void log_pcap::limit(uint32_t max_size) {
  if (qvseek(f_, 0, SEEK_END) != 0) return;
  int64_t size = qvtell(f_);
  if (size < 0) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "bsvf", "ftell error: ");
    return;
  }
  if (static_cast<uint64_t>(size) < max_size) return;
  qvflush(f_);
  std::vector<uint8_t> all;
  if (sink_read_from(path_, 0, &all) != 0) return;
  size_t off = PCAP_FILE_HEAD;
  while (off < max_size / 2 && off + PCAP_PKT_HEAD <= all.size()) {
    uint32_t caplen = 0;
    memcpy(&caplen, all.data() + off + 8, 4);
    off += PCAP_PKT_HEAD + caplen;
  }
  if (off > all.size()) {
    LOG2(LOG2_ERR, "bsvf", "file error offset=%d fsize=%d\n", static_cast<int>(off), static_cast<int>(all.size()));
    return;
  }
  qvclose(f_);
  os_create_private_file(path_.c_str());
  f_ = qvopen(path_.c_str(), "wb+");
  if (f_ == nullptr) {
    LOG2(LOG2_ERR | LOG2_F_ERRNO, "bsvf", "fopen error: ");
    return;
  }
  std::vector<uint8_t> h = file_header(type_);
  qvwrite(h.data(), h.size(), 1, f_);
  if (all.size() > off) qvwrite(all.data() + off, all.size() - off, 1, f_);
}
