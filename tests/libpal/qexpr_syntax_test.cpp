// The rule-text syntax: what is accepted (seen through the dump) and the
// exact messages of what is not.
#include <gtest/gtest.h>

#include <string>

#include "libpal/qexpr/qexpr.h"
#include "common/log_capture.h"

namespace {

// Feeds rule texts to the qexpr parser and pins down both outcomes. Accepted texts are loaded into
// a new handle and the dump must equal kHead, the expected rules and kEnd, byte for byte, so a
// missing or additional rule fails too. Rejected texts go through qexpr_check, which needs no
// handle and must return -1 with the exact message.
const char* kHead = "# rule_mode=and\n#main----------------------\n";
const char* kEnd = "#end-----------------------\n";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// load the dump is still taken and compared.
std::string loaded_main(const char* text) {
  qexpr_ptr h = qexpr_init(nullptr);
  std::string err;
  int rc = qexpr_load(h.get(), text, &err);
  EXPECT_EQ(rc, 0) << err;
  return qexpr_dump_main_rules(h.get());
}

// The dump has its own spacing and quoting: 'single quoted' comes back in double quotes because of
// its space, while the quoted tab\there loses its quotes and keeps the backslash and t.
TEST(QexprSyntax, AcceptedTextsAndTheirRules) {
  const struct {
    const char* text;
    const char* rules;
  } cases[] = {
      {"size>100;name find \"a b\"", " size > 100\n name find \"a b\"\n"},
      {"size>=100\nname==abc", " size >= 100\n name == abc\n"},
      {"  size  <  5  ;  ; \r\n", " size < 5\n"},
      {"!name startswith x", "! name startswith x\n"},
      {"~ !name endswith x", "~ ! name endswith x\n"},
      {"~name glob *.c", "~  name glob *.c\n"},
      {"@ rule_mode and", "@ rule_mode and\n"},
      {"a.b@c_d-e == 1", " a.b@c_d-e == 1\n"},
      {"_x == 1", " _x == 1\n"},
      {"# comment; x == 1 # tail\n", " x == 1\n"},
      {"'a comment\nover; lines' x == 2", " x == 2\n"},
      {"x == 'single quoted'", " x == \"single quoted\"\n"},
      {"x == \"tab\\there\"", " x == tab\\there\n"},
      {"x == v#comment\ny == w;z == u", " x == v\n y == w\n z == u\n"},
      {"x == \"unterminated value", " x == \"unterminated value\"\n"},
      {"x findhex 0a?b", " x findhex 0a?b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loaded_main(c.text), std::string(kHead) + c.rules + kEnd);
  }
}

// A message about a character gives line and column, both counted from 1: in "size > 100 x" the x
// is column 12. Incomplete rules and unsupported operators give column 0 instead. The hex code is
// padded to two places with a space, so a newline reads 0x a.
TEST(QexprSyntax, ErrorsNameThePlaceAndTheKind) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"size > 100 x", "1:12 [x-0x78] syntax error=6"},
      {"1abc == 2", "1:1 [1-0x31] error: Var must start with letter or underscore"},
      {"!5 == 2", "1:2 [5-0x35] error: Var must start with letter or underscore"},
      {"~ 5", "1:3 [5-0x35] error:  ban_cmd character cannot appear"},
      {"~~x == 1", "1:2 [~-0x7e] error:  ban_cmd character cannot appear"},
      {"si+ze == 1", "1:3 [+-0x2b] syntax error=2"},
      {"@mode=x", "1:6 [=-0x3d] syntax error=2"},
      {"size ?= 1", "1:6 [?-0x3f] syntax error=3"},
      {"size =+ 1", "1:7 [+-0x2b] syntax error=4"},
      {"size == ;", "1:9 [;-0x3b] syntax error=5"},
      {"a == 1\n\nsize == \n", "3:9 [\n-0x a] syntax error=5"},
      {"a == 1\nb ?? 2", "2:3 [?-0x3f] syntax error=3"},
      {"size", "1:0 mode=2 Incomplete expression error"},
      {"size ", "1:0 mode=3 Incomplete expression error"},
      {"x == 1\nsize ==", "2:0 mode=4 Incomplete expression error"},
      {"size == ", "1:0 mode=5 Incomplete expression error"},
      {"~", "1:0 mode=1 Incomplete expression error"},
      {"size === 1", "1:0 opcode=[===] Unsupported"},
      {"a == 1\nsize like 1", "2:0 opcode=[like] Unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    EXPECT_EQ(qexpr_check(c.text, &err), -1);
    EXPECT_EQ(err, c.message);
  }
}

TEST(QexprSyntax, UnknownOperatorIsAlsoLogged) {
  log_capture log;
  std::string err;
  EXPECT_EQ(qexpr_check("x eq 1", &err), -1);
  EXPECT_EQ(err, "1:0 opcode=[eq] Unsupported");
  EXPECT_NE(log.joined().find("opcode=[eq] Unsupported"), std::string::npos);
}

// The 6000 '!' are read as one operator. One byte of QEXPR_ERR_MAX goes to the NUL, and rfind from
// position 0 tests the start, so the cut must fall at the tail.
TEST(QexprSyntax, MessagesAreCutToTheBuffer) {
  std::string text = "x " + std::string(6000, '!') + " 1";
  std::string err;
  EXPECT_EQ(qexpr_check(text.c_str(), &err), -1);
  EXPECT_EQ(err.size(), QEXPR_ERR_MAX - 1);
  EXPECT_EQ(err.rfind("1:0 opcode=[!!!", 0), 0u);
}

// A refused operator leaves the handle usable for the next rule. The command entry is accepted
// with an empty operator.
TEST(QexprSyntax, AddRulesRefusesUnknownOperators) {
  qexpr_ptr h = qexpr_init(nullptr);
  log_capture log;
  EXPECT_EQ(qexpr_add_rules(h.get(), true, "x", "=~", "1", QEXPR_KIND_RULE), -1);
  EXPECT_NE(log.joined().find("opcode=[=~] Unsupported"), std::string::npos);
  EXPECT_EQ(qexpr_add_rules(h.get(), true, "x", "==", "1", QEXPR_KIND_RULE), 0);
  EXPECT_EQ(qexpr_add_rules(h.get(), true, "rule_mode", "", "or", QEXPR_KIND_CMD), 0);
}

}  // namespace
