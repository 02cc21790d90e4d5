// POSIX extended regular expressions behind a small owning object.
#include "libpal/regex/pl_regex.h"

// Keeps compiled_ true exactly while re_ holds an expression to free. compile() clears the old one
// first, so after a failed compile the object is empty and search() returns false for any text.
pl_regex::~pl_regex() { clear(); }

void pl_regex::clear() {
  if (compiled_) regfree(&re_);
  compiled_ = false;
}

int pl_regex::compile(const char* pattern, bool ignore_case, std::string* err) {
  clear();
  int flags = REG_EXTENDED | REG_NOSUB | (ignore_case ? REG_ICASE : 0);
  int rc = regcomp(&re_, pattern != nullptr ? pattern : "", flags);
  if (rc != 0) {
    if (err != nullptr) {
      char msg[256];
      regerror(rc, &re_, msg, sizeof msg);
      *err = msg;
    }
    return -1;
  }
  compiled_ = true;
  return 0;
}

bool pl_regex::search(const char* text) const {
  return compiled_ && text != nullptr && regexec(&re_, text, 0, nullptr, 0) == 0;
}
