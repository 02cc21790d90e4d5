// Listing and deleting extended attributes of the user namespace, addressed
// by their bare name like those of libpal/vfile/os_xattr.h (reading and
// setting live there). A final symbolic link is never followed. No shared
// state; any thread.
#pragma once
#include <string>

// The attribute list of `path`: one line "name\tX\tsize\n" per attribute
// whose size can be read, the name tab-escaped (libpal/string/str_escape.h)
// so that a tab, a line feed or a backslash in it cannot split the line. Empty when the path has none (or cannot be asked).
std::string os_get_file_xattr_info(const char* path);

// Deletes attribute `name` of `path`; 0 or -1 with errno.
int os_xattr_remove(const char* path, const char* name);
