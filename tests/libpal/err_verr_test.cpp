// Error codes: the message table, errno translations and the error context.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/err/verr.h"

namespace {

// Checks the status-code table, the translation between errno values and status codes in both
// directions, and the errp context that carries a code, a place and a text. The fixture directs
// log lines to capture, which appends them to this string. Tests read it to tell known values,
// which log nothing, from unknown ones, which log their value. SetUp empties it, so no test sees
// the lines of another.
std::string g_lines;
// The line comes with its length, so exactly len bytes are taken and no terminator is needed.
void capture(int, const char*, const char* line, int len) { g_lines.append(line, len); }

class VerrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    log2_ioctl(nullptr, 40, 0, 0);  // console off
    log2_ioctl(nullptr, 1, LOG2_VERB, 0);
    log2_ioctl(nullptr, 6, reinterpret_cast<intptr_t>(&capture), 0);
    log2_ioctl(nullptr, 7, reinterpret_cast<intptr_t>(&capture), 0);
  }
};

TEST_F(VerrTest, MessagesOfKnownCodes) {
  const struct {
    int32_t code;
    const char* msg;
  } cases[] = {
      {0, "Success."},
      {-1, "General failure - DON'T USE THIS!!!."},
      {-40, "Timeout."},
      {-102, "File not found."},
      {-120, "The filename or extension is too long."},
      {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
      {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
      {-461, "Connection refused."},
      {-902, "An account is restricted in a certain way."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(verr2str(c.code), c.msg);
  }
  // -230..-232 share one text; the first row wins for every lookup anyway.
  EXPECT_STREQ(verr2str(-231), "Internal error: Unexpected status code.");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(VerrTest, UnknownCodeLogsItsValue) {
  EXPECT_STREQ(verr2str(-16), "Invalid error code");
  // The hexadecimal form is the code's 32-bit two's complement: 2^32 - 16 is 0xfffffff0.
  EXPECT_NE(g_lines.find("Invalid errno=-16 (0xfffffff0)"), std::string::npos) << g_lines;
}

TEST_F(VerrTest, ErrnoToVerrAndBack) {
  const struct {
    int eno;
    int32_t verr;
    // Differs from eno where several errno values share one code: EACCES becomes -38 and comes
    // back as EPERM, ENFILE becomes -106 and comes back as EMFILE.
    int back;
  } cases[] = {
      {0, 0, 0},
      {ETIMEDOUT, -40, ETIMEDOUT},
      {EACCES, -38, EPERM},
      {ENODEV, -102, ENOENT},
      {ENFILE, -106, EMFILE},
      {EDQUOT, -152, ENOSPC},
      {ENOSYS, -12, ENOSYS},
      {EPFNOSUPPORT, -446, EPFNOSUPPORT},
      {ETOOMANYREFS, -459, ETOOMANYREFS},
      {ECONNRESET, -454, ECONNRESET},
      {ENOTEMPTY, -125, ENOTEMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eno);
    EXPECT_EQ(os_verr_get(c.eno), c.verr);
    EXPECT_EQ(verr_2_posix(c.verr), c.back);
  }
}

TEST_F(VerrTest, ReverseOnlyRowsAndFallbacks) {
  EXPECT_EQ(verr_2_posix(-70), ECANCELED);
  EXPECT_EQ(verr_2_posix(-14), ECANCELED);
  EXPECT_EQ(verr_2_posix(-252), ENXIO);
  EXPECT_EQ(verr_2_posix(-445), EOPNOTSUPP);
  EXPECT_EQ(verr_2_posix(-1), EPERM);
  EXPECT_TRUE(g_lines.empty()) << g_lines;
  // A missing attribute maps one way only.
  EXPECT_EQ(os_verr_get(ENODATA), -304);
  // EPERM is also the proper answer for -1, so the result alone does not show a fallback; only the
  // log line does.
  EXPECT_EQ(verr_2_posix(-304), EPERM);
  EXPECT_NE(g_lines.find("unkown verrno = -304"), std::string::npos) << g_lines;
  g_lines.clear();
  EXPECT_EQ(os_verr_get(12345), -1);
  EXPECT_NE(g_lines.find("unkown eno=12345"), std::string::npos) << g_lines;
}

TEST_F(VerrTest, SetErrnoFromVerr) {
  os_set_errno_verr(-40);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(VerrTest, ErrnoTexts) {
  char buf[128];
  EXPECT_STREQ(os_errno_str(0, buf, sizeof buf), "ok");
  EXPECT_STREQ(os_errno_str(ENOENT, buf, sizeof buf), strerror(ENOENT));
  errno = 0;
  EXPECT_STREQ(os_last_errno_str(), "ok");
  errno = EACCES;
  EXPECT_STREQ(os_last_errno_str(), strerror(EACCES));
  // Fetching the text must leave errno as it was, so that a caller can log first and still act on
  // the value.
  EXPECT_EQ(errno, EACCES);
}

TEST_F(VerrTest, ErrorContext) {
  errp e;
  ERRP_SET(&e, -102, nullptr);
  EXPECT_EQ(e.code, -102);
  EXPECT_TRUE(e.msg.empty());
  // With no text of its own, the context falls back to the table's message for its code.
  EXPECT_STREQ(errp_str(&e), "File not found.");
  // gtest turns the test body into a method named TestBody, and that is what __func__ yields.
  EXPECT_STREQ(e.func, "TestBody");
  EXPECT_GT(e.line, 0);

  ERRP_SET(&e, 0, "custom %d", 7);
  EXPECT_STREQ(errp_str(&e), "custom 7");

  std::string big(5000, 'x');
  ERRP_SET(&e, -1, "%s", big.c_str());
  // The 5000 characters are cut to 4095 without failing the call.
  EXPECT_EQ(e.msg.size(), 4095u);

  errp copy;
  errp_assign(&copy, &e);
  EXPECT_EQ(copy.code, -1);
  EXPECT_EQ(copy.msg, e.msg);
  // Assigning a context to itself must not empty the text before it is copied.
  errp_assign(&copy, &copy);
  EXPECT_EQ(copy.msg.size(), 4095u);

  errp_set(nullptr, __FILE__, __LINE__, __func__, -2, "ignored");  // no crash
}

}  // namespace
