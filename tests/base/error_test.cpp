/*
 * Checks how errors carry text, a kind and a system error number through a chain of causes. Wrap
 * puts its text in front of the cause's message and keeps the cause, so a caller can still ask the
 * outermost error for its kind or errno. The expected texts are compared in full, which makes the
 * wording part of what callers may rely on.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fd.h"

namespace base {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error root("i/o timeout");
  Error mid = Wrap("handshake failed after 5 attempts", root);
  Error top = Wrap("handshake failed", mid);
  EXPECT_EQ(top.message(), "handshake failed: handshake failed after 5 attempts: i/o timeout");
  // Must not be null, because the next line dereferences it; the inner cause is guarded the same
  // way.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "handshake failed after 5 attempts: i/o timeout");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "i/o timeout");
}

// The kind of an error stays visible through any number of wrappings, and a
// wrapped error's own kind never leaks into an unrelated one.
TEST(Error, KindSurvivesWrapping) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind wanted;
    // A kind the error must not report, so that an Is answering true for everything would fail.
    ErrorKind other;
  };
  const Error timeout("i/o timeout", ErrorKind::Timeout);
  const Error closed("file already closed", ErrorKind::Closed);
  const Case cases[] = {
      {"plain text is Other", Error("i/o timeout"), ErrorKind::Other, ErrorKind::Timeout},
      {"timeout itself", timeout, ErrorKind::Timeout, ErrorKind::Closed},
      {"closed itself", closed, ErrorKind::Closed, ErrorKind::Timeout},
      {"timeout wrapped once", Wrap("read udp", timeout), ErrorKind::Timeout, ErrorKind::Closed},
      {"closed wrapped twice", Wrap("a", Wrap("read tun", closed)), ErrorKind::Closed, ErrorKind::Timeout},
      {"system error wrapped", Wrap("x", Error::FromErrno("ioctl", EBUSY)), ErrorKind::Other, ErrorKind::Closed},
      {"full-text cause form", Error("write tun: i/o timeout", timeout), ErrorKind::Timeout, ErrorKind::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.error.Is(c.wanted));
    EXPECT_FALSE(c.error.Is(c.other));
  }
  // Wrapping adds text only.
  EXPECT_EQ(Wrap("read udp", timeout).message(), "read udp: i/o timeout");
  // The exact texts matter, since socket errors elsewhere put their own prefix before these two.
  EXPECT_EQ(WakeableFd::TimeoutError().message(), "i/o timeout");
  EXPECT_TRUE(WakeableFd::TimeoutError().Is(ErrorKind::Timeout));
  EXPECT_EQ(WakeableFd::ClosedError().message(), "file already closed");
  EXPECT_TRUE(WakeableFd::ClosedError().Is(ErrorKind::Closed));
}

TEST(Error, SystemErrorsReadLowerCase) {
  EXPECT_EQ(Error::FromErrno(ENOENT).message(), "no such file or directory");
  EXPECT_EQ(Error::FromErrno(EPERM).message(), "operation not permitted");
  Error e = Error::FromErrno("ioctl", EBUSY);
  EXPECT_EQ(e.message(), "ioctl: device or resource busy");
  // The number is found through the wrapping, while an error made from plain text reports 0.
  EXPECT_EQ(Wrap("x", e).errnum(), EBUSY);
  EXPECT_EQ(Error("plain").errnum(), 0);
}

}  // namespace
}  // namespace base
