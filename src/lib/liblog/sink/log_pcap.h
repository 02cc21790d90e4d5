// The pcap capture of binary log records: the classic libpcap file format
// (magic 0xa1b2c3d4 in host byte order, version 2.4, snapshot length 65536,
// link type 146 + record type: 147 for log records). Each record is one
// packet whose header holds the record's seconds and microseconds and whose
// data are the record bytes from offset 12 on.
//
// A size limit keeps the capture small: when the file reaches it, the
// oldest packets are dropped until half the limit has been passed.
//
// Threads: runs under the logging lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct qvfile;

inline constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
inline constexpr size_t PCAP_FILE_HEAD = 24;
inline constexpr size_t PCAP_PKT_HEAD = 16;
inline constexpr uint32_t PCAP_LINK_BASE = 146;

class log_pcap {
 public:
  log_pcap() = default;
  log_pcap(const log_pcap&) = delete;
  log_pcap& operator=(const log_pcap&) = delete;
  ~log_pcap();

  // Creates ("wb") or appends to ("ab+", header only when empty) `path`
  // for records of type `type`. 0 or -1.
  int open(const std::string& path, bool append, int type);
  // Writes one record, applies `max_size` and flushes.
  void write(const uint8_t* rec, size_t len, uint32_t max_size);

 private:
  void limit(uint32_t max_size);

  std::string path_;
  qvfile* f_ = nullptr;
  int type_ = 1;
};
