// Small file helpers of the log file sinks.
//
// Any thread; no state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The bytes of `path` from `offset` to its end into *out: 0, or -1.
int sink_read_from(const std::string& path, int64_t offset, std::vector<uint8_t>* out);
// True when `path` names an existing regular file.
bool sink_is_file(const std::string& path);
