// Extended attributes addressed by the kind and name that listings and
// multi-part names give them, never following a final symbolic link:
// kind "X" is an attribute of the user namespace by its bare name (without
// the "user." prefix), kind "P" one of the privileged namespaces
// ("security.", "trusted.") by its full name. Only a privileged process
// reads trusted attributes and sets either of them; what the system
// refuses fails with its errno. Thread-safe; no state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The system's full name of the user-namespace attribute `name`.
std::string os_xattr_sys_name(const char* name);
// The system's full name of the attribute `name` of kind `kind`; empty when
// the kind is neither "X" nor "P", or a "P" name lies outside its
// namespaces.
std::string os_xattr_sys_name_of(std::string_view kind, std::string_view name);
// Whether a full system name belongs to a privileged namespace of kind "P".
bool os_xattr_is_privileged(std::string_view sys_name);

// Reads the whole value into `value`; -1 with errno set on failure.
int os_xattr_get(const char* path, const char* name, std::vector<uint8_t>& value);
// Replaces the whole value (creating the attribute); -1 with errno set.
int os_xattr_set(const char* path, const char* name, const void* data, size_t len);
// The same two by the system's full name.
int os_xattr_get_sys(const char* path, const std::string& sys, std::vector<uint8_t>& value);
int os_xattr_set_sys(const char* path, const std::string& sys, const void* data, size_t len);
