#include <gtest/gtest.h>

#include "control/bus.h"

namespace control {
namespace {

// Who may control the tunnel, from polkit's answer: only a yes passes; no
// answer at all is no.
TEST(Verdict, OnlyAnAuthorizedCallerPasses) {
  struct Case {
    std::string name;
    base::Result<PolkitAnswer> answer;
    std::string refusal;  // "" when the call passes
  };
  const Case cases[] = {
      {"authorized", PolkitAnswer{.authorized = true, .challenge = false}, ""},
      {"refused", PolkitAnswer{.authorized = false, .challenge = false},
       "not authorized to control the tunnel: polkit refused the action net.kivrovpn.Tarsel.control for this user"},
      {"would ask for a password", PolkitAnswer{.authorized = false, .challenge = true},
       "not authorized to control the tunnel: authentication is required and could not be asked for"},
      {"no authority", base::Fail("org.freedesktop.DBus.Error.ServiceUnknown: no polkit"),
       "not authorized to control the tunnel: the authorization could not be checked "
       "(org.freedesktop.DBus.Error.ServiceUnknown: no polkit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = Verdict(c.answer);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict);
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), c.refusal);
    EXPECT_EQ(ErrorName(verdict.error()), "net.kivrovpn.Tarsel1.Error.NotAuthorized");
  }
}

TEST(ErrorName, EachKindHasItsName) {
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Invalid)), "net.kivrovpn.Tarsel1.Error.InvalidArgument");
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Busy)), "net.kivrovpn.Tarsel1.Error.Busy");
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Denied)), "net.kivrovpn.Tarsel1.Error.NotAuthorized");
  EXPECT_EQ(ErrorName(base::Error("dial: refused")), "net.kivrovpn.Tarsel1.Error.Failed");
  EXPECT_EQ(ErrorName(base::Wrap("connect", base::Error("bad", base::ErrorKind::Invalid))),
            "net.kivrovpn.Tarsel1.Error.InvalidArgument");
}

}  // namespace
}  // namespace control
