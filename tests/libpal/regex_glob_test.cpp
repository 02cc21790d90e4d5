// Shell-style pattern matching, pattern lists, and the extended regular
// expression wrapper.
#include <gtest/gtest.h>

#include <string>

#include "libpal/regex/glob.h"
#include "libpal/regex/pl_regex.h"
#include "common/log_capture.h"

namespace {

// Checks glob matching, pattern lists and the regex wrapper against fixed expectations. The glob
// table gives a pattern, a name and the case flag for each call, and the later tests cover the '|'
// separated list form and the log line written by a verbose failure. The regex test reuses one
// pl_regex object, since search depends on the outcome of the latest compile.
struct glob_case {
  const char* pattern;
  const char* name;
  bool ignore_case;
  bool expected;
};

// A pattern must cover the whole name. For "*ab" on "aab", letting '*' take nothing fails at the
// second 'a'; letting it take one 'a' leaves "ab", which matches. A '[' without its ']' is an
// ordinary character, and so is a '-' just before the ']'.
TEST(GlobMatch, Table) {
  const glob_case cases[] = {
      {"*.TXT", "a.txt", false, false},
      {"*.TXT", "a.txt", true, true},
      {"a*b*c", "axxbyyc", false, true},
      {"a*b*c", "abc", false, true},
      {"a*b*c", "acb", false, false},
      {"*ab", "aab", false, true},  // the '*' must give back a character
      {"*a*", "bbb", false, false},
      {"*", "", false, true},
      {"a*", "a", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"abc", "ab", false, false},
      {"ab", "abc", false, false},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"?", "", false, false},
      {"[!0-9]*", "7up", false, false},
      {"[!0-9]*", "up7", false, true},
      {"*[0-9]", "abc5", false, true},
      {"[a-]", "-", false, true},
      {"[a-]", "a", false, true},
      {"[a-]", "b", false, false},
      {"[abc", "[abc", false, true},
      {"[abc", "a", false, false},
      {"[a-c]x", "Bx", false, false},
      {"[a-c]x", "Bx", true, true},
      {"[A-C]", "b", true, true},
      {"[x]", "", false, false},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      {"\\*", "", false, false},
      {"a\\?c", "a?c", false, true},
      {"a\\?c", "abc", false, false},
      {"*.tar.gz", "x.tar.gz.tar.gz", false, true},
  };
  for (const glob_case& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' name '" + c.name + "' ic " + std::to_string(c.ignore_case));
    EXPECT_EQ(pl_glob_match(c.pattern, c.name, c.ignore_case), c.expected);
  }
  EXPECT_FALSE(pl_glob_match(nullptr, "a"));
  EXPECT_FALSE(pl_glob_match("a", nullptr));
}

// The name comes first here and the patterns second, the reverse of pl_glob_match; swapping two
// strings would still compile.
TEST(GlobMatch, ListMatchesWhenAnyPatternDoes) {
  EXPECT_TRUE(pl_glob_match_list("a.log", "*.txt|*.log"));
  EXPECT_TRUE(pl_glob_match_list("a.txt", "*.txt|*.log"));
  EXPECT_FALSE(pl_glob_match_list("a.doc", "*.txt|*.log"));
  EXPECT_TRUE(pl_glob_match_list("A.LOG", "*.txt|*.log", true));
  EXPECT_FALSE(pl_glob_match_list("A.LOG", "*.txt|*.log", false));
  EXPECT_TRUE(pl_glob_match_list("", "x|"));  // an empty pattern matches the empty name
  EXPECT_FALSE(pl_glob_match_list("a", nullptr));
}

// In these lines d is the pattern character and c the name character where matching stopped, with
// \0 for an end. back_pat is 1 only in the row whose pattern has a '*'.
TEST(GlobMatch, VerboseFailuresAreLogged) {
  const struct {
    const char* pattern;
    const char* name;
    const char* line;
  } cases[] = {
      {"a?", "a", "Wildcard: anything but nul"},
      {"a[bc]", "a", "Character class: No possible match"},
      {"ab", "ac", "d=[b] c=[c] back_pat=0 return false"},
      {"*b", "ac", "d=[b] c=[\\0] back_pat=1 return false"},
      {"a", "ab", "d=[\\0] c=[b] back_pat=0 return false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new capture for each row makes the count of one line apply to that call alone; the ASSERT
    // guards the index below it.
    log_capture log;
    EXPECT_FALSE(pl_glob_match(c.pattern, c.name, false, true));
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_NE(log.all()[0].find(c.line), std::string::npos) << log.all()[0];
  }
  log_capture quiet;
  EXPECT_FALSE(pl_glob_match("ab", "ac"));
  EXPECT_TRUE(quiet.all().empty());
}

// Each compile replaces the pattern before it. The search is unanchored unless the pattern says
// otherwise: "b(x|y)" finds "BY" inside "aBY" when case is ignored.
TEST(PlRegex, CompilesSearchesAndReportsErrors) {
  pl_regex re;
  EXPECT_FALSE(re.search("anything"));  // nothing compiled yet
  ASSERT_EQ(re.compile("^ab+c$", false, nullptr), 0);
  EXPECT_TRUE(re.search("abbbc"));
  EXPECT_FALSE(re.search("ABC"));
  ASSERT_EQ(re.compile("b(x|y)", true, nullptr), 0);
  EXPECT_TRUE(re.search("aBY"));
  std::string err;
  EXPECT_EQ(re.compile("a(b", false, &err), -1);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(re.search("a(b"));  // a failed compile leaves nothing to match
}

}  // namespace
