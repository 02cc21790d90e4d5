// POSIX ACLs (the access ACL of an entry and the default ACL of a
// directory) in the exact text form that listings carry as the stream name
// of an entry of kind "A":
//   "access=<entries>" or "default=<entries>"
// <entries> is the kernel's entry list in its own order, joined by ",";
// each entry is "<tag>:<id>:<perm>" with tag "u" (owner, or a named user
// with its numeric id), "g" (owning group, or a named group), "m" (mask),
// "o" (others), the id empty for the four unnamed entries, and perm three
// characters "r"/"-", "w"/"-", "x"/"-". Example:
//   "access=u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--"
// Ids are numbers, like the owners a run carries. The text is the whole
// ACL, so a listing entry of kind "A" carries no data (size 0): it is set
// from its name.
//
// On Linux an ACL is the extended attribute "system.posix_acl_access" or
// "system.posix_acl_default" in the kernel's binary form, which these
// functions translate. A final symbolic link is never followed. Stateless;
// any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The listing's lines of kind "A" of `path`: "<stream>\tA\t0\n" for each
// ACL it has (none for an entry without ACLs, a link, or a file system
// without them; an ACL that this form cannot write is skipped and logged).
std::string os_acl_list_lines(const char* path);

// The text entries of a binary ACL, or false when it is no valid ACL.
bool os_acl_text_of(const uint8_t* blob, size_t len, std::string* entries);

// The binary ACL of text entries, or false when the text breaks the form.
// The order and the uniqueness of the entries are left to the kernel.
bool os_acl_blob_of(std::string_view entries, std::vector<uint8_t>* blob);

// The system attribute that the stream name `stream` sets and its binary
// value. False (errno EINVAL) when the name is no ACL of this form.
bool os_acl_decode(std::string_view stream, std::string* sys_name, std::vector<uint8_t>* blob);

// Sets the ACL the stream name `stream` describes on `path` / the open
// `fd`: 0, or -1 with errno set.
int os_acl_set(const char* path, std::string_view stream);
int os_acl_set_fd(int fd, std::string_view stream);

// Removes the ACL of the kind that `stream` names ("access=..." the access
// ACL, "default=..." the default ACL) from `path` / the open `fd`: 0 (also
// when there is none), or -1 with errno set.
int os_acl_remove(const char* path, std::string_view stream);
int os_acl_remove_fd(int fd, std::string_view stream);
