// Record type texts and the log record builder.
#include "liblog/sink/bsv_record.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/basic/thread_name.h"

namespace {

// Describes record layouts as short texts, parses such texts into fields, and serializes a log
// line in the first of these layouts. The parser and the builder share no data:
// bsv_log_record_build writes its offsets by hand and never consults the parsed fields. A change
// to the log layout therefore has to be made both in this text and in the builder, together with
// BSV_LOG_HEAD.
constexpr const char* kTypeLog = "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char* kTypeLogCpu =
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr const char* kTypeNet =
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str";

// Size 0 marks a text of variable length, which is valid, so an unknown type needs the separate
// value -1.
int type_size(std::string_view type) {
  if (type == "u8") return 1;
  if (type == "u16") return 2;
  if (type == "u32") return 4;
  if (type == "u64") return 8;
  if (type == "str") return 0;
  return -1;
}

// Appends `text` with its NUL while it fits in `room`; a text that does not
// fit is cut and still ended. False once the room is used up.
bool put_text(uint8_t*& p, size_t& room, std::string_view text) {
  if (room == 0) return false;
  // With room for 5 bytes, "hello" needs 6 and is stored as "hell" plus NUL, giving false. A text
  // that fits exactly gives true with room 0, and the next call stops at the test above, which
  // also keeps room - 1 from wrapping.
  size_t n = text.size() + 1 <= room ? text.size() : room - 1;
  memcpy(p, text.data(), n);
  p[n] = 0;
  p += n + 1;
  room -= n + 1;
  return n == text.size();
}

template <typename T>
void put_int(uint8_t* at, T v) {
  memcpy(at, &v, sizeof v);
}

}  // namespace

const char* bsv_type_text(int type) {
  switch (type) {
    case 1: return kTypeLog;
    case 2: return kTypeLogCpu;
    case 3: return kTypeNet;
    default: return "";
  }
}

int bsv_type_parse(const char* text, std::vector<bsv_field>* out) {
  out->clear();
  std::string_view rest = text != nullptr ? text : "";
  int offset = 0;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // A trailing comma leaves nothing to parse and is accepted, whereas an empty item between two
    // commas fails for want of a dash.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Searching from the right lets a field name contain dashes itself.
    size_t dash = item.rfind('-');
    if (dash == std::string_view::npos) {
      LOG2(LOG2_ERR, "bsv", "buf=[%s] info=[%.*s] error\n", text, int(item.size()), item.data());
      return -1;
    }
    std::string_view type = item.substr(dash + 1);
    int size = type_size(type);
    if (size < 0) {
      LOG2(LOG2_ERR, "bsv", "type=[%.*s] error\n", int(type.size()), type.data());
      return -1;
    }
    std::string_view names = item.substr(0, dash);
    while (true) {
      size_t bar = names.find('|');
      // Names joined by '|' share the type but get their own offsets: "a|b-u16" starting at offset
      // 8 puts a at 8 and b at 10. Texts do not advance the offset, so integers have to come
      // before the texts for their offsets to hold.
      bsv_field f{std::string(names.substr(0, bar)), size, size > 0 ? offset : -1};
      if (size > 0) offset += size;
      out->push_back(std::move(f));
      if (bar == std::string_view::npos) break;
      names.remove_prefix(bar + 1);
    }
  }
  return 0;
}

int bsv_reg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<bsv_field> fields;
    bsv_type_parse(kTypeLog, &fields);
  });
  return BSV_TYPE_LOG;
}

size_t bsv_log_record_build(const log2_sink_line& l, const char* src_prefix, uint8_t* out) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // The integer offsets 0, 8, 12, 16 and 20 follow from the sizes 8, 4, 4, 4 and 1 in kTypeLog,
  // and the texts start right after them at 21.
  put_int<uint64_t>(out, static_cast<uint64_t>(tv.tv_sec));
  put_int<uint32_t>(out + 8, static_cast<uint32_t>(tv.tv_usec));
  put_int<uint32_t>(out + 12, static_cast<uint32_t>(getpid()));
  put_int<uint32_t>(out + 16, static_cast<uint32_t>(os_thread_id()));
  out[20] = static_cast<uint8_t>(l.level_word & 0xff);

  std::string_view file = l.file != nullptr ? l.file : "";
  size_t plen = src_prefix != nullptr ? strlen(src_prefix) : 0;
  // The prefix goes first, so dot parts behind it are removed too: with prefix "/b/", "/b/./a.cpp"
  // becomes "a.cpp".
  if (plen > 0 && file.substr(0, plen) == src_prefix) file.remove_prefix(plen);
  // A build may name sources relative to its build directory.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  const std::string tid_name = os_thread_name_get();
  const std::string line = std::to_string(l.line);
  // The array holds views only, which is why the thread name and line number are kept in named
  // strings that outlive the loop.
  const std::string_view texts[] = {l.tag != nullptr ? l.tag : "", tid_name, file, line,
                                    l.func != nullptr ? l.func : "", l.message};
  uint8_t* p = out + BSV_LOG_HEAD;
  size_t room = BSV_LOG_TEXT_MAX;
  for (std::string_view t : texts) {
    if (!put_text(p, room, t)) break;
  }
  return static_cast<size_t>(p - out);
}
