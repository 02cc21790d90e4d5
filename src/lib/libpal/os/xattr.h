// Listing and deleting extended attributes and ACLs, addressed like those
// of libpal/vfile/os_xattr.h and os_acl.h (reading and setting live there).
// A final symbolic link is never followed. No shared state; any thread.
#pragma once
#include <cstdint>
#include <string>

// What an attribute list holds.
enum : uint32_t {
  OS_XATTR_LIST_USER = 0x1,  // user namespace: lines of kind "X", bare names
  OS_XATTR_LIST_PRIV = 0x2,  // "security." and "trusted.": kind "P", full names
  OS_XATTR_LIST_ACL = 0x4,   // POSIX ACLs: kind "A", in the text form of os_acl.h
};

// The attribute list of `path`: one line "name\tkind\tsize\n" per attribute
// of the kinds `what` asks for whose size can be read (ACL lines: size 0),
// the name tab-escaped (libpal/string/str_escape.h) so that a tab, a line
// feed or a backslash in it cannot split the line. Empty when the path has
// none (or cannot be asked).
std::string os_get_file_xattr_info(const char* path, uint32_t what = OS_XATTR_LIST_USER);

// The list kinds of the listing flags OS_LS_XATTR, OS_LS_PRIV_XATTR and
// OS_LS_ACL of libpal/os/listdir.h.
uint32_t os_xattr_list_of_ls(uint32_t ls_flags);

// Deletes attribute `name` of `path`; 0 or -1 with errno.
int os_xattr_remove(const char* path, const char* name);
// Deletes the attribute of kind `kind` ("X" or "P") and `name`; 0 or -1
// with errno.
int os_xattr_remove_kind(const char* path, const std::string& kind, const char* name);
