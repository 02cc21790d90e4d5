// The rule-text scanner: a state machine over the characters of the text.
// The state numbers appear in the "Incomplete expression" message.
#include "libpal/qexpr/qexpr_parse.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Feeds a rule text one character at a time through a state machine that collects a single rule in
// cur_ and hands it to the sink as soon as its value ends. step() picks the transition from the
// current state, and complete() is the one place that calls the sink and resets cur_ for the next
// rule. A nonzero result, from a syntax error or from the sink, travels back through step() and
// ends run() at once, so the sink has already received the rules before a faulty one.
enum state : int {
  S_IDLE = 0,        // between rules
  S_PREFIX = 1,      // after '~', '@' or '!', before the name
  S_NAME = 2,        // in the name
  S_BEFORE_OP = 3,   // after the name, before the operator
  S_OP = 4,          // in the operator
  S_BEFORE_VAL = 5,  // before the value
  S_VALUE = 6,       // in the value
  S_AFTER = 7,       // after a complete rule, before the statement's end
  S_COMMENT = 8,     // '#' comment, to the line end or ';'
  S_QCOMMENT = 9,    // "'" comment, to the next "'"
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The cast matters: isalpha() is undefined for negative values, which a plain char can hold.
bool is_alpha(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }
bool name_start(char c) { return is_alpha(c) || c == '_'; }
bool name_char(char c) { return is_alnum(c) || std::strchr(".@_-", c) != nullptr; }
// strchr() also finds the terminator of its set, so NUL has to be excluded first.
bool op_char(char c) { return c != '\0' && std::strchr("=!<>", c) != nullptr; }

class scanner {
 public:
  scanner(const qexpr_parsed_sink& sink, std::string* err) : sink_(sink), err_(err) {}

  int run(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
      ++col_;
      int rc = step(*p);
      if (rc != 0) return rc;
      if (*p == '\n') {
        ++line_;
        col_ = 0;
      }
    }
    // The end of the text ends an unquoted value just as a newline does, so a last line without
    // '\n' still yields its rule. A lone "size" stops in S_NAME and gives "1:0 mode=2 Incomplete
    // expression error".
    switch (state_) {
      case S_VALUE:
        return complete(S_IDLE);
      case S_IDLE:
      case S_AFTER:
      case S_COMMENT:
      case S_QCOMMENT:
        return 0;
      default:
        return fail("%d:0 mode=%d Incomplete expression error", line_, static_cast<int>(state_));
    }
  }

 private:
  int fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (err_ != nullptr) {
      char buf[QEXPR_ERR_MAX];
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(buf, sizeof buf, fmt, ap);
      va_end(ap);
      *err_ = buf;
    }
    return -1;
  }

  // "line:column [c-0xhh] what" for the character at the current place.
  int fail_at(char c, const char* what) {
    unsigned char u = static_cast<unsigned char>(c);
    return fail("%d:%d [%c-0x%2x] %s", line_, col_, u, u, what);
  }

  // run() counts a newline only after step() returns, so a rule closed by '\n' still carries its
  // own line. cur_ is reset even when the sink fails.
  int complete(state next) {
    state_ = next;
    cur_.line = line_;
    int rc = sink_(cur_, err_);
    cur_ = qexpr_parsed{};
    return rc;
  }

  void start_name(char c) {
    cur_.name.assign(1, c);
    state_ = S_NAME;
  }

  // Where an unquoted value or a finished rule meets a statement end.
  int end_of_statement(char c, state* next) {
    if (c == '\n' || c == ';') {
      *next = S_IDLE;
      return 1;
    }
    if (c == '#') {
      *next = S_COMMENT;
      return 1;
    }
    // *next is not written here; callers may read it only after a result of 1.
    return 0;
  }

  int step(char c) {
    state next;
    switch (state_) {
      case S_IDLE:
        if (is_blank(c) || c == '\r' || c == '\n' || c == ';') return 0;
        if (c == '#') {
          state_ = S_COMMENT;
        } else if (c == '\'') {
          state_ = S_QCOMMENT;
        } else if (c == '~') {
          cur_.enabled = false;
          state_ = S_PREFIX;
        } else if (c == '@' || c == '!') {
          cur_.kind = c == '@' ? QEXPR_KIND_CMD : QEXPR_KIND_NOT;
          state_ = S_PREFIX;
        } else if (name_start(c)) {
          start_name(c);
        } else {
          return fail_at(c, "error: Var must start with letter or underscore");
        }
        return 0;
      case S_PREFIX:
        if (is_blank(c)) return 0;
        if (name_start(c)) {
          start_name(c);
          return 0;
        }
        // '~' may be followed by one '@' or '!', as in "~@name". Once kind has changed, a second
        // such character is refused below.
        if (cur_.kind == QEXPR_KIND_RULE && (c == '@' || c == '!')) {
          cur_.kind = c == '@' ? QEXPR_KIND_CMD : QEXPR_KIND_NOT;
          return 0;
        }
        // Only a '~' so far: anything else is a character no rule may start with.
        if (cur_.kind == QEXPR_KIND_RULE) return fail_at(c, "error:  ban_cmd character cannot appear");
        return fail_at(c, "error: Var must start with letter or underscore");
      case S_NAME:
        if (name_char(c)) {
          cur_.name += c;
        } else if (is_blank(c)) {
          // A command has no operator, so a blank leads straight to its value. A newline in place
          // of the value is a syntax error.
          state_ = cur_.kind == QEXPR_KIND_CMD ? S_BEFORE_VAL : S_BEFORE_OP;
        } else if (cur_.kind != QEXPR_KIND_CMD && op_char(c)) {
          cur_.op.assign(1, c);
          state_ = S_OP;
        } else {
          return fail_at(c, "syntax error=2");
        }
        return 0;
      case S_BEFORE_OP:
        if (is_blank(c)) return 0;
        // A word operator needs a blank before it, because letters directly after the name would
        // extend the name.
        if (!op_char(c) && !is_alpha(c)) return fail_at(c, "syntax error=3");
        cur_.op.assign(1, c);
        state_ = S_OP;
        return 0;
      case S_OP:
        // '!' is not in this set because letters after it may continue an operator such as
        // "!match". A value that starts with anything but a letter or digit, a quote included,
        // needs a blank before it.
        if (is_alnum(c) && std::strchr("=<>", cur_.op.front()) != nullptr) {
          // "size>=100", "name==abc": the value starts at once.
          cur_.value.assign(1, c);
          state_ = S_VALUE;
        } else if (op_char(c) || is_alnum(c)) {
          cur_.op += c;
        } else if (is_blank(c)) {
          state_ = S_BEFORE_VAL;
        } else {
          return fail_at(c, "syntax error=4");
        }
        return 0;
      case S_BEFORE_VAL:
        if (is_blank(c)) return 0;
        if (c == '\n' || c == '\r' || c == ';' || c == '#') return fail_at(c, "syntax error=5");
        // Only the first character can open a quote; later ones belong to the value. An empty
        // value can therefore be written only with quotes.
        if (c == '"' || c == '\'') {
          cur_.quote = c;
        } else {
          cur_.value.assign(1, c);
        }
        state_ = S_VALUE;
        return 0;
      case S_VALUE:
        // Inside quotes everything up to the same quote character is kept, including blanks,
        // newlines, ';' and '#'. There is no escape for the quote itself.
        if (cur_.quote != 0) {
          if (c == cur_.quote) return complete(S_AFTER);
          cur_.value += c;
          return 0;
        }
        if (is_blank(c) || c == '\r') return complete(S_AFTER);
        if (end_of_statement(c, &next)) return complete(next);
        cur_.value += c;
        return 0;
      case S_AFTER:
        if (is_blank(c) || c == '\r') return 0;
        if (end_of_statement(c, &next)) {
          state_ = next;
          return 0;
        }
        return fail_at(c, "syntax error=6");
      case S_COMMENT:
        // ';' ends the comment too, so what follows it on the same line is scanned as a new rule.
        if (c == '\n' || c == ';') state_ = S_IDLE;
        return 0;
      case S_QCOMMENT:
        if (c == '\'') state_ = S_IDLE;
        return 0;
    }
    return 0;
  }

  // Held by reference: the sink must outlive the scanner, which lives only for one
  // qexpr_parse_text() call.
  const qexpr_parsed_sink& sink_;
  std::string* err_;
  state state_ = S_IDLE;
  int line_ = 1;
  int col_ = 0;
  qexpr_parsed cur_;
};

}  // namespace

int qexpr_parse_text(const char* text, const qexpr_parsed_sink& sink, std::string* err) {
  scanner sc(sink, err);
  return sc.run(text != nullptr ? text : "");
}
