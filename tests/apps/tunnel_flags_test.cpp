// The tunnel program's command line: three arguments or --help.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"

namespace cli {
namespace {

struct Case {
  std::string name;
  std::vector<std::string_view> args;
  std::string error;  // "" when the command line is good
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TunnelFlagTable : public testing::TestWithParam<Case> {};

TEST_P(TunnelFlagTable, ParsesOrSaysWhy) {
  auto flags = ParseTunnelFlags(GetParam().args);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(flags.has_value()) << flags.error().message();
  } else {
    ASSERT_FALSE(flags.has_value());
    EXPECT_EQ(flags.error().message(), GetParam().error);
  }
}

const std::string kCount(kArgumentCount);

INSTANTIATE_TEST_SUITE_P(Table, TunnelFlagTable,
                         testing::Values(Case{"Three", {"vpn.example", "51820", "10.9.0.2"}, ""},
                                         Case{"Help", {"--help"}, ""}, Case{"ShortHelp", {"-h"}, ""},
                                         Case{"PortZero", {"h", "0", "ip"}, ""}, Case{"None", {}, kCount},
                                         Case{"Two", {"h", "1"}, kCount},
                                         Case{"Four", {"h", "1", "ip", "more"}, kCount},
                                         Case{"SeparatorIsOneTooMany", {"--", "h", "1", "ip"}, kCount},
                                         Case{"UnknownFlag", {"--verbose", "h", "1", "ip"}, "unknown flag: --verbose"},
                                         Case{"UnknownFlagShort", {"h", "1", "-v"}, "unknown flag: -v"},
                                         Case{"PortWord", {"h", "http", "ip"}, "invalid port http"},
                                         Case{"PortNegative", {"h", "-1", "ip"}, "invalid port -1"},
                                         Case{"PortTooBig", {"h", "65536", "ip"}, "invalid port 65536"},
                                         Case{"PortTrailing", {"h", "80x", "ip"}, "invalid port 80x"}),
                         [](const auto& info) { return info.param.name; });

TEST(TunnelFlags, ValuesLand) {
  auto flags = ParseTunnelFlags(std::vector<std::string_view>{"vpn.example", "443", "10.9.0.7"});
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  EXPECT_FALSE(flags->help);
  EXPECT_EQ(flags->serverHost, "vpn.example");
  EXPECT_EQ(flags->serverPort, 443);
  EXPECT_EQ(flags->clientIP, "10.9.0.7");
  auto help = ParseTunnelFlags(std::vector<std::string_view>{"-h"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
}

}  // namespace
}  // namespace cli
