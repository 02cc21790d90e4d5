// The INI text format: parsing lines into a dictionary (comments and blank
// lines are kept with the entry that follows them), the save format, and
// the readers and dumps built directly on the dictionary.
//
// Threads: no state of its own; the dictionary must not be shared while
// being filled.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "libconf/ini/dictionary.h"

// Longest line (continuations joined) in bytes, newline included.
inline constexpr int INI_LINE_MAX = 1023;

// A source of lines with the contract of fgets: fills `buf` with at most
// size-1 bytes, stopping after a newline, NUL-terminated; false at the end
// of the input.
using ini_line_reader = std::function<bool(char* buf, int size)>;

// Parses every line of `in` into `d`. 0, or -1 when a line is longer than
// INI_LINE_MAX (the dictionary then holds what was read before it). Bad
// lines are skipped with a debug log line.
int iniparser_load_all(ini_dict& d, const ini_line_reader& in);

// The dictionary in the save format (without byte-order mark).
std::string iniparser_format(const ini_dict& d);

// Reads "section<TAB>key" as a boolean: first character 1/y/Y/t/T true,
// 0/n/N/f/F false, anything else (or a missing entry) `def`.
int iniparser_get_bool(const ini_dict& d, std::string_view key, int def);

// The debug dump: "[%s]=[%s]\n", or "[%s]=UNDEF\n" for an entry without value.
void iniparser_dump(const ini_dict& d, FILE* out);
