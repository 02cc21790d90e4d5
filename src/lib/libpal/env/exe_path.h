// The running executable's own path and directory, as the system reports
// them for the current process.
//
// Any thread.
#pragma once
#include <string>

// Full path of the running executable into `path`. 0, or -1 with errno set
// when the system cannot report it.
int os_exe_get_name(std::string* path);

// The directory of `exe_path` including its trailing "/" (the path cut after
// its last "/"); "" when it has none.
std::string os_exe_dir_of(const std::string& exe_path);
