// The scanner of the rule language: turns a rule text into rules as
// written (name, operator text, raw value), checking the syntax. Internal to
// qexpr. Stateless; any thread.
#pragma once
#include <functional>
#include <string>

#include "libpal/qexpr/qexpr.h"

// One complete rule or command as written.
struct qexpr_parsed {
  bool enabled = true;           // false after a leading '~'
  int kind = QEXPR_KIND_RULE;    // QEXPR_KIND_NOT after '!', QEXPR_KIND_CMD after '@'
  std::string name;              // variable name or command word
  std::string op;                // operator text; empty for commands
  std::string value;             // raw value, without its quotes
  char quote = 0;                // '"' or '\'' when the value was quoted
  int line = 0;                  // line of the rule's end, counted from 1
};

// Receives each complete rule in order; returns 0 to go on, or a negative
// result (after filling *err) to stop the scan with that result.
using qexpr_parsed_sink = std::function<int(const qexpr_parsed& rule, std::string* err)>;

// Scans `text`. Returns 0, -1 with the syntax error message in *err, or the
// sink's negative result.
int qexpr_parse_text(const char* text, const qexpr_parsed_sink& sink, std::string* err);
