// Path texts: joining a directory and a name, and multi-part names.
//
// A multi-part name is a sequence of NUL-terminated parts ended by an empty
// part: "f\0\0" is the plain path f, "f\0X\0tag\0\0" the extended attribute
// "tag" of f (type part "X"). Functions that take one read up to the empty
// part, which the caller must supply.
//
// Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// `dir` + "/" + `name`; no separator is added when `dir` is empty or already
// ends with "/" (the only separator: "\" is an ordinary name byte).
std::string os_path_join(std::string_view dir, std::string_view name);

// Builds a multi-part name from its parts (an empty `type` gives a plain name).
std::string os_pathzz_make(std::string_view path, std::string_view type = {},
                           std::string_view name = {});

// Splits the multi-part name `zz` into its parts, reading at most
// `max_parts + 1` parts. Gives the parts, or an empty vector when `zz` is
// null, has no part, or has more than `max_parts` parts.
std::vector<std::string_view> os_pathzz_split(const char* zz, size_t max_parts = 3);
