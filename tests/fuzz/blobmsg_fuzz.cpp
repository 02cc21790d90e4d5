// The attribute parser on arbitrary bytes: the entry point shared by the
// libFuzzer target and the corpus replay. The bytes go through the same
// calls a peer's body goes through on both sides.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "liblog/log2.h"
#include "libqvsd/blobmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const blobmsg_policy kPolicy[] = {
      {"errno", BLOB_ATTR_INT32}, {"errno_str", BLOB_ATTR_STRING}, {"path", BLOB_ATTR_STRING},
      {"fd", BLOB_ATTR_INT64},    {"data", BLOB_ATTR_BINARY},      {"t", BLOB_ATTR_TABLE},
      {"any", 0},
  };
  constexpr int kN = sizeof kPolicy / sizeof kPolicy[0];
  static const bool quiet = (log2_set_level(nullptr, LOG2_CRIT), true);  // refusals are expected
  (void)quiet;
  // A private copy, so that reads past the end are caught by the sanitizer.
  std::vector<uint8_t> body(data, data + size);
  const blob_attr* tb[kN];
  int len = static_cast<int>(size > 0x1000000 ? 0x1000000 : size);
  if (cli_blobmsg_parse(kPolicy, kN, tb, body.data(), len) == 0) {
    for (int i = 0; i < kN; ++i) {
      if (tb[i] == nullptr) continue;
      (void)blobmsg_name(tb[i]);
      (void)blobmsg_data_len(tb[i]);
      if (blob_attr_type(tb[i]) == BLOB_ATTR_STRING) (void)blobmsg_get_string(tb[i])[0];
    }
  }
  (void)blobmsg_check(body.data(), len);
  return 0;
}
