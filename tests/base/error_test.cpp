#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
  Error root("i/o timeout");
  Error mid = Wrap("handshake failed after 5 attempts", root);
  Error top = Wrap("handshake failed", mid);
  EXPECT_EQ(top.message(), "handshake failed: handshake failed after 5 attempts: i/o timeout");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "handshake failed after 5 attempts: i/o timeout");
  EXPECT_TRUE(top.Has("i/o timeout"));
  EXPECT_FALSE(top.Has("timeout"));
}

TEST(Error, SystemErrorsReadLowerCase) {
  EXPECT_EQ(Error::FromErrno(ENOENT).message(), "no such file or directory");
  EXPECT_EQ(Error::FromErrno(EPERM).message(), "operation not permitted");
  Error e = Error::FromErrno("ioctl", EBUSY);
  EXPECT_EQ(e.message(), "ioctl: device or resource busy");
  EXPECT_EQ(Wrap("x", e).errnum(), EBUSY);
  EXPECT_EQ(Error("plain").errnum(), 0);
}

}  // namespace
}  // namespace base
