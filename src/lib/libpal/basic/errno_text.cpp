// OS error texts, trimmed of surrounding white space.
#include "libpal/basic/errno_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void trim_into(const char* text, char* buf, size_t len) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  if (n >= len) n = len - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

char* os_errno_str(int eno, char* buf, size_t len) {
  if (buf == nullptr || len == 0) return buf;
  if (eno == 0) {
    snprintf(buf, len, "ok");
    return buf;
  }
  char tmp[512];
  // GNU strerror_r returns the text, which may or may not live in tmp.
  const char* text = strerror_r(eno, tmp, sizeof tmp);
  trim_into(text ? text : "", buf, len);
  if (buf[0] == '\0') snprintf(buf, len, "unkown os_errno=%u (0x%x)", unsigned(eno), unsigned(eno));
  return buf;
}

const char* os_last_errno_str() {
  thread_local char buf[512];
  int saved = errno;
  os_errno_str(saved, buf, sizeof buf);
  errno = saved;
  return buf;
}
