// The INI back-end of the configuration store: loads "*.ini", "*.qvi",
// "*.inf", "*.cfg" and "*.dat" files (and INI text) into a dictionary and
// saves them back with their comments.
//
// Threads: registration and the filter setter may be called from any
// thread; a loaded store is used by one thread at a time.
#pragma once
#include <string>

// Registers the INI back-end in the store's table (once; later calls do
// nothing).
void ini_conf_register();

// The content filter for "*.dat" files: turns the file's raw bytes into INI
// text; false when the content cannot be decoded. Without a registered
// filter such files do not load. The last byte of the filter's output is
// taken as the end of the text (a filter ends its text with a NUL or a
// newline). Null unregisters.
using ini_dat_filter = bool (*)(const std::string& raw, std::string* text);
void ini_conf_set_dat_filter(ini_dat_filter filter);
