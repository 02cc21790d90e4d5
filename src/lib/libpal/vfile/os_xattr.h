// Extended attributes of the user namespace, addressed by their bare name
// (without a namespace prefix), never following a final symbolic link.
// Thread-safe; no state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The system's full name of the user-namespace attribute `name`.
std::string os_xattr_sys_name(const char* name);
// Reads the whole value into `value`; -1 with errno set on failure.
int os_xattr_get(const char* path, const char* name, std::vector<uint8_t>& value);
// Replaces the whole value (creating the attribute); -1 with errno set.
int os_xattr_set(const char* path, const char* name, const void* data, size_t len);
