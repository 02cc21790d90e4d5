// The sink set: routes the core's calls to the file, syslog and bsvlog
// sinks and builds the binary record of each line for its consumers.
#include "liblog/sink/log_sinks.h"

#include <cstring>
#include <memory>

#include "liblog/log2_sink.h"
#include "liblog/sink/bsv_net.h"
#include "liblog/sink/bsv_record.h"
#include "liblog/sink/log_bsv_udp.h"
#include "liblog/sink/log_file.h"
#include "liblog/sink/log_syslog.h"

namespace {

#ifdef ZIDI_SOURCE_ROOT
// Bundles file, syslog and bsvlog state in one object behind the log2_sinks interface. Settings
// arrive as numbered control codes; each log line then comes in through the record, file or syslog
// call, which passes it to the matching sink. log_sinks_register only hands the core a factory, so
// no sink set exists until the core asks for one.
constexpr const char* kSourceRoot = ZIDI_SOURCE_ROOT;
#else
constexpr const char* kSourceRoot = "";
#endif

const char* text_of(intptr_t value) { return reinterpret_cast<const char*>(value); }

class log_sink_set final : public log2_sinks {
 public:
  // The code decides how value is read: as a number for 22 and 23, as a C string pointer for 20,
  // 21, 24, 30 and 31. An unknown code gives -1.
  int control(int code, intptr_t value, const std::string& file_mode) override {
    switch (code) {
      case 20:
        // The mode is stored first because log_file_open receives only file_ and the path.
        file_.mode = file_mode;
        return log_file_open(&file_, text_of(value));
      case 21:
        log_file_set_dir(&file_, text_of(value));
        return 0;
      case 22:
        log_file_set_max_size(&file_, static_cast<int64_t>(value));
        return 0;
      case 23:
        log_file_purge(&file_, static_cast<int>(value));
        return 0;
      case 24:
        return log_file_set_key(&file_, text_of(value));
      case 30:
        return log_bsv_udp_open(&bsv_, text_of(value));
      case 31:
        return log_net_open(&syslog_, text_of(value));
      default:
        return -1;
    }
  }

  void record(const log2_sink_line& l) override {
    // The connection code logs under "net", so its lines, like those tagged "bsv", go neither to
    // the bsvlog sender nor to the pcap file.
    if (l.tag != nullptr && (strcmp(l.tag, "bsv") == 0 || strcmp(l.tag, "net") == 0)) return;
    const bool to_net = bsv_.registered() && (l.level_word & (LOG2_F_BSVNET | LOG2_F_BSVONLY));
    if (!to_net && !file_.pcap) return;
    const int type = bsv_reg_log();
    uint8_t rec[BSV_LOG_RECORD_MAX];
    // Built once, so that the network packet and the pcap entry come from the same record bytes.
    size_t len = bsv_log_record_build(l, kSourceRoot, rec);
    if (to_net) {
      uint8_t pkt[BSV_NET_MAX];
      size_t n = bsv_net_packet_build(rec, len, static_cast<uint16_t>(type), bsv_.cipher_key(), pkt);
      bsv_.send(pkt, n);
    }
    if (file_.pcap) file_.pcap->write(rec, len, file_.max_size);
  }

  void file_write(const log2_sink_line& l) override {
    log_file_write(&file_, static_cast<int>(l.level_word & 0xff), l.tag, l.msg_only.data(), l.msg_only.size());
  }

  void syslog_write(const log2_sink_line& l) override { ::syslog_write(&syslog_, l); }

  std::string file_path() const override { return file_.path; }

  log_bsv_udp& bsv() { return bsv_; }

 private:
  log_file file_;
  log_syslog syslog_;
  log_bsv_udp bsv_;
};

std::unique_ptr<log2_sinks> make_sinks() { return std::make_unique<log_sink_set>(); }

}  // namespace

void log_sinks_register() { log2_sinks_install(&make_sinks); }

int log_sinks_bsv_key(log2_ctx* ctx, const char* hex) {
  return log2_sinks_apply(ctx, [hex](log2_sinks& s) {
    // Another log2_sinks implementation has no bsvlog key to set: the cast then yields null and
    // the answer is -1.
    auto* set = dynamic_cast<log_sink_set*>(&s);
    return set != nullptr ? set->bsv().set_key(hex) : -1;
  });
}
