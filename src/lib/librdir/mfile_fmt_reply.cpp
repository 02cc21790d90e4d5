// Batch replies: the per-item result list and the directory-clear reply.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "librdir/mfile_fmt.h"

namespace {

void append_int_tab(std::string* out, int v) {
  char num[16];
  int n = snprintf(num, sizeof num, "%d\t", v);
  out->append(num, static_cast<size_t>(n));
}

// Reads one "%d\t" item at the start of `text`; false when there is none.
bool take_int_tab(std::string_view* text, int* v) {
  const size_t tab = text->find('\t');
  // Eleven characters is the longest int, "-2147483648"; an empty item is refused as well.
  if (tab == std::string_view::npos || tab == 0 || tab > 11) return false;
  std::string num(text->substr(0, tab));
  char* end = nullptr;
  errno = 0;
  long n = strtol(num.c_str(), &end, 10);
  // A character left after the number, as in "12x", fails the first test. The range tests matter
  // where long is wider than int, errno where it is not.
  if (*end != '\0' || errno != 0 || n < INT_MIN || n > INT_MAX) return false;
  *v = static_cast<int>(n);
  // The item is removed only on success, which is what moves the callers' loops forward.
  text->remove_prefix(tab + 1);
  return true;
}

}  // namespace

void libmfile_ret_item_sprintf(std::string* out, int ret) { append_int_tab(out, ret); }

void libmfile_ret_end_sprintf(std::string* out) { out->push_back('\n'); }

// Reads items up to the newline: "0\t-5\t\n" gives {0, -5} and consumed 6, and "\n" alone gives an
// empty list. Without a newline, rets is left untouched; a bad item returns -1 with the earlier
// ones already in rets and consumed not set.
int libmfile_ret_list_scan(std::string_view text, std::vector<int>* rets, size_t* consumed) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return -1;
  std::string_view body = text.substr(0, nl);
  rets->clear();
  while (!body.empty()) {
    int v = 0;
    if (!take_int_tab(&body, &v)) return -1;
    rets->push_back(v);
  }
  *consumed = nl + 1;
  return 0;
}

// A clear reply is built in order: this header, one item per result, then
// libmfile_clear_end_sprintf.
void libmfile_clear_begin_sprintf(std::string* out) { out->append("F\t"); }

void libmfile_clear_item_sprintf(std::string* out, int ret) { append_int_tab(out, ret); }

void libmfile_clear_end_sprintf(std::string* out) { out->append("$\n"); }

// A complete reply in one call, not to be combined with the begin, item and end calls; error 2
// gives "D\t2\t$\n".
void libmfile_clear_open_fail_sprintf(std::string* out, int err) {
  out->append("D\t");
  append_int_tab(out, err);
  out->append("$\n");
}

int libmfile_clear_scan(std::string_view text, int* open_err, std::vector<int>* rets, size_t* consumed) {
  const size_t nl = text.find('\n');
  // The shortest reply, "F\t$\n", has its newline at index 3; testing nl first keeps the two index
  // reads in range.
  if (nl == std::string_view::npos || nl < 3 || text[nl - 1] != '$' || text[1] != '\t') return -1;
  // Drops the two header characters and the "$": in "F\t0\t$\n" nl is 5, leaving the two
  // characters "0\t".
  std::string_view body = text.substr(2, nl - 3);
  rets->clear();
  *open_err = 0;
  if (text[0] == 'D') {
    // The open-failure form carries exactly one code, so anything after it is an error.
    if (!take_int_tab(&body, open_err) || !body.empty()) return -1;
  } else if (text[0] == 'F') {
    while (!body.empty()) {
      int v = 0;
      if (!take_int_tab(&body, &v)) return -1;
      rets->push_back(v);
    }
  } else {
    return -1;
  }
  *consumed = nl + 1;
  return 0;
}
