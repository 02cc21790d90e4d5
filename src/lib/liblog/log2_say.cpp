// Log lines said on the console too (LOG2_SAY of log2.h).
#include "liblog/log2.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "liblog/log2_ctx.h"
#include "liblog/log_escape.h"

int32_t log2_say(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char text[1024];
  va_list copy;
  va_copy(copy, ap);
  vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);
  const int32_t ret = log2_vprint(ctx, level, tag, file, line, func, fmt, ap);
  va_end(ap);

  log2_ctx* c = log2_ctx_resolve(ctx);
  const int lv = static_cast<int>(level & 0xff);
  if (c->console_on.load() && c->console_threshold.load() >= lv) return ret;  // shown already
  std::string said = text;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  {
    std::lock_guard lock(c->mu);
    if (!c->said.insert(said).second) return ret;
  }
  fprintf(stderr, "%s: %s\n", lv <= static_cast<int>(LOG2_ERR) ? "error" : "warning", log_line_escape(said).c_str());
  fflush(stderr);
  return ret;
}
