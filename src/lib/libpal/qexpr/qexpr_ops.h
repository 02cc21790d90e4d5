// The operators of the rule language: their codes and texts, and the
// comparisons they stand for. Internal to qexpr; stateless, any thread.
//
// Each operator code has a case-insensitive twin, code + QOP_ICASE, which
// has no text of its own. The "findhex" pair has no twin (its code + 2 is
// "==").
#pragma once
#include <cstdint>
#include <string_view>

class pl_regex;

enum : int {
  QOP_FINDHEX = 0,
  QOP_NFINDHEX = 1,
  QOP_EQ = 2,
  QOP_NE = 3,
  QOP_LT = 6,
  QOP_GT = 7,
  QOP_LE = 10,
  QOP_GE = 11,
  QOP_FIND = 14,
  QOP_NFIND = 15,
  QOP_GFIND = 18,
  QOP_NGFIND = 19,
  QOP_STARTSWITH = 22,
  QOP_NSTARTSWITH = 23,
  QOP_ENDSWITH = 26,
  QOP_NENDSWITH = 27,
  QOP_GLOB = 30,
  QOP_NGLOB = 31,
  QOP_MATCH = 34,
  QOP_NMATCH = 35,
  QOP_ICASE = 2,  // added to a code for its case-insensitive twin
};

// The code of an operator text, -1 when unknown.
int qop_from_text(std::string_view text);
// The text of a code or of its twin ("" for no operator).
const char* qop_text(int code);
// True for the codes of "match" and "!match" and their twins.
bool qop_is_match(int code);

// Compares the texts `v` (variable) and `r` (rule value) with the operator
// `code` (a twin compares without case). For "match" codes `re` is the
// expression compiled from `r` with the right case flag (null when it did
// not compile: nothing matches).
bool qop_text_cmp(int code, std::string_view v, std::string_view r, const pl_regex* re);

// Compares the numbers `v` and `r` with one of the ordering codes 2 to 11.
bool qop_num_cmp(int code, uint64_t v, uint64_t r);

// True when the bytes of `hay` contain the byte sequence written in `hex` as
// two hexadecimal digits per byte, '?' standing for any digit. A text that
// is not such a sequence is found nowhere; an empty one everywhere.
bool qop_find_hex(std::string_view hay, std::string_view hex);

// True when `v` contains `r` as a whole word: neither neighbour of the
// occurrence is a letter, digit or '_'.
bool qop_gfind(std::string_view v, std::string_view r, bool ignore_case);
