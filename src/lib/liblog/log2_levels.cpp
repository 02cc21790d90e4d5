// Level name tables and flag strings.
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"

namespace {

// Translates between level numbers, their names and flag bits. One table holds the three spellings
// of each level; number lookups go through find and fall back to a text with the number, while the
// name lookup scans the short names. The flag parser is independent of the table and builds a new
// set of bits on each call.
struct LevelNames {
  const char* short_name;
  const char* file_name;
  const char* syslog_name;
};

// Indexed by level - 2 (crit .. verb).
constexpr LevelNames kLevels[] = {
    {"crit", "CRIT", "crit"},   {"err", "ERROR", "error"}, {"warn", "WARN", "warn"},
    {"noti", "NOTI", "notice"}, {"info", "INFO", "info"},  {"dbg", "DEBUG", "debug"},
    {"verb", "VERB", "debug"},
};

const LevelNames* find(int level) {
  if (level < 2 || level > 8) return nullptr;
  return &kLevels[level - 2];
}

std::string unknown(int level) { return "unkown(" + std::to_string(level) + ")"; }

}  // namespace

std::string log2_level_short_name(int level) {
  const LevelNames* n = find(level);
  return n ? n->short_name : unknown(level);
}

std::string log2_level_file_name(int level) {
  const LevelNames* n = find(level);
  return n ? n->file_name : unknown(level);
}

std::string log2_level_syslog_name(int level) {
  const LevelNames* n = find(level);
  return n ? n->syslog_name : unknown(level);
}

// Matches the short names exactly: "dbg" gives 7, while "DEBUG" and "debug" give -1.
int log2_level_from_name(const char* name) {
  if (name == nullptr) return -1;
  for (int level = 2; level <= 8; ++level) {
    if (strcmp(kLevels[level - 2].short_name, name) == 0) return level;
  }
  return -1;
}

const char* log2_level_names() { return "verb|dbg|info|noti|warn|err|crit"; }

uint32_t log2_flags_from_string(const char* text) {
  uint32_t flags = LOG2_FLAG_COLOUR;
  std::string all = text ? text : "";
  size_t start = 0;
  while (start <= all.size()) {
    // For "time|tid" the words are 0 to 4 and 5 to 8; start then becomes 9, past the size of 8,
    // and the loop ends.
    size_t bar = all.find('|', start);
    if (bar == std::string::npos) bar = all.size();
    std::string word = all.substr(start, bar - start);
    start = bar + 1;
    if (word == "no_colour") {
      flags &= ~LOG2_FLAG_COLOUR;
    } else if (word == "time") {
      flags |= LOG2_FLAG_TIME;
    } else if (word == "time_ms") {
      // Clears LOG2_FLAG_TIME because append_prefix prefers it over milliseconds. Of "time" and
      // "time_ms", the later word therefore decides.
      flags &= ~(LOG2_FLAG_TIME | LOG2_FLAG_TIME_MS);
      flags |= LOG2_FLAG_TIME_MS;
    } else if (word == "func") {
      flags |= LOG2_FLAG_FUNC;
    } else if (word == "tid") {
      flags |= LOG2_FLAG_TID;
    } else if (word == "tid_name") {
      flags |= LOG2_FLAG_TID_NAME;
    } else if (word == "file") {
      flags |= LOG2_FLAG_FILE | LOG2_FLAG_FILE_SHORT;
    } else {
      fprintf(stderr, "Invalid tags: [%s]\n", word.c_str());
    }
  }
  return flags;
}
