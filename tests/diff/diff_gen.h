// Trees of the differential test and the changes made to them, all drawn
// from one seed: build_tree makes the first state (every kind of entry,
// hostile names, files around the batch threshold and the block size,
// sparse files, hard-link groups, a chain of directories whose paths come
// close to the 4096-byte limit and, when asked, entries past it);
// change_source makes what a user does to it before the next run, and
// change_destination what happened to the copy meanwhile.
#pragma once
#include <cstdint>
#include <string>

namespace difft {

struct GenConfig {
  long long bs = 256 * 1024;  // the run's block size: files up to bs/2 travel in batches
  bool past_limit = false;    // add entries whose paths exceed 4096 bytes
  std::string avoid;          // bytes no name holds (empty: the whole alphabet)
};

// The directory holding the chain of long names, left alone by the changes.
inline constexpr const char* kDeepDir = "deep";

// True for an entry past the path limit (some component starts "OVER").
bool past_limit(const std::string& rel);

void build_tree(const std::string& root, uint64_t seed, const GenConfig& cfg);
void change_source(const std::string& root, uint64_t seed, const GenConfig& cfg);
void change_destination(const std::string& root, uint64_t seed, const GenConfig& cfg);

}  // namespace difft
