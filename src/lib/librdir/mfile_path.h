// Joining the names of a batch list under the batch directory.
//
// List names arrive C-escaped and may carry a stream part in escaped
// multi-part form ("name\0\0", "name\0S\0stream\0\0"; libpal/os/path.h). A
// name is confined to its batch directory: an absolute name, or one whose
// ".." components climb above the directory, is refused, so a list can never
// reach anything outside the directory it was sent for.
//
// The kernel-side confinement that follows (symbolic links) lives in
// mfile_at.h; these functions give it the relative path to resolve.
//
// Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>

// Longest joined path in bytes, counting the terminating NULs of its
// multi-part form.
inline constexpr size_t MFILE_PATH_MAX = 4096;

// 1 when the relative path `rel` stays within the directory it is taken
// from: not absolute, and no ".." component climbs above its start ("" and
// "." are the directory itself). Only "/" separates; a backslash or a blank
// is an ordinary name byte ("..\\x" and ".. " are names). 0 otherwise.
int path_name_is_confined(std::string_view rel);

// A list name joined under its batch directory.
struct mfile_name {
  std::string path;    // multi-part path, as path_build_name gives it
  std::string rel;     // its path part relative to the directory ("" for the directory itself)
  std::string type;    // type part of a stream name ("" for a plain name)
  std::string stream;  // stream part
};

// Joins the path part of the un-escaped list name `name` (a plain name, or
// a multi-part name with its NULs) under `dir`/`sub` (`sub` empty: directly
// under `dir`), keeping a stream part. `*out` receives the multi-part path
// ("dir/sub/name\0\0", or with its type and stream parts); its c_str() is
// the plain path of the entry.
// 0; VERR_ACCESS_DENIED when `sub` joined with the name is not confined to
// `dir`; VERR_FILENAME_TOO_LONG when the multi-part path does not fit in
// MFILE_PATH_MAX bytes. `*out` is empty after a failure.
int path_build_name(std::string* out, std::string_view dir, std::string_view name, std::string_view sub = {});

// path_build_name that also keeps the parts of the name in `*out`
// (cleared after a failure).
int mfile_name_build(mfile_name* out, std::string_view dir, std::string_view name, std::string_view sub = {});
// mfile_name_build of the C-escaped list name `name`, un-escaped first.
int mfile_name_build_unescape(mfile_name* out, std::string_view dir, std::string_view name,
                              std::string_view sub = {});

// path_build_name of the C-escaped list name `name` (read up to its first
// NUL), un-escaped first.
int path_build_unescape_name(std::string* out, std::string_view dir, std::string_view name,
                             std::string_view sub = {});
