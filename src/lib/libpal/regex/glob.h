// Shell-style name patterns ("*", "?", "[a-z]", "[!0-9]", "\\x") and lists
// of them separated by '|'.
//
// A pattern matches only the whole name. With `ignore_case` both sides are
// compared in upper case (C locale), range bounds included. With `verbose`
// the reason of a failed match is logged at debug level (tag "pal").
// Matching never fails: a malformed pattern simply does not match; a "["
// that is never closed stands for itself.
//
// Stateless; any thread.
#pragma once

// True when `name` matches `pattern` as a whole. Null texts never match.
bool pl_glob_match(const char* pattern, const char* name, bool ignore_case = false, bool verbose = false);

// True when `name` matches at least one of the '|'-separated `patterns`.
bool pl_glob_match_list(const char* name, const char* patterns, bool ignore_case = false,
                        bool verbose = false);
