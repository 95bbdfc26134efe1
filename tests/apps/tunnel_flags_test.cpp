// The tunnel program's command line: three arguments or --help.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "support/flag_case.h"

namespace cli {
namespace {

using testsupport::FlagCase;

// Names the suite for the tunnel's rows. Its arguments are positional, so the rows vary their
// count and order more than flag spelling.
class TunnelFlagTable : public testing::TestWithParam<FlagCase> {};

TEST_P(TunnelFlagTable, ParsesOrSaysWhy) { testsupport::CheckFlagCase(ParseTunnelFlags, GetParam()); }

// The wrong-count message is taken from the parser's own constant, so rewording it does not break
// the four rows that expect it.
const std::string kCount(kArgumentCount);

// The rows fix which complaint wins. With --verbose in front there are four arguments, yet the
// unknown flag is reported, not the count. A lone -- is no separator here: it counts as an
// argument and makes four. A word such as -v is refused as a flag even in the address position,
// while -1 in the port position is reported as a bad port. Port 0 is allowed, unlike
// --kivrovpn-port in the development service.
INSTANTIATE_TEST_SUITE_P(
    Table, TunnelFlagTable,
    testing::Values(FlagCase{"Three", {"vpn.example", "51820", "10.9.0.2"}, ""}, FlagCase{"Help", {"--help"}, ""},
                    FlagCase{"ShortHelp", {"-h"}, ""}, FlagCase{"PortZero", {"h", "0", "ip"}, ""},
                    FlagCase{"None", {}, kCount}, FlagCase{"Two", {"h", "1"}, kCount},
                    FlagCase{"Four", {"h", "1", "ip", "more"}, kCount},
                    FlagCase{"SeparatorIsOneTooMany", {"--", "h", "1", "ip"}, kCount},
                    FlagCase{"UnknownFlag", {"--verbose", "h", "1", "ip"}, "unknown flag: --verbose"},
                    FlagCase{"UnknownFlagShort", {"h", "1", "-v"}, "unknown flag: -v"},
                    FlagCase{"PortWord", {"h", "http", "ip"}, "invalid port http"},
                    FlagCase{"PortNegative", {"h", "-1", "ip"}, "invalid port -1"},
                    FlagCase{"PortTooBig", {"h", "65536", "ip"}, "invalid port 65536"},
                    FlagCase{"PortTrailing", {"h", "80x", "ip"}, "invalid port 80x"},
                    // Read as the other programs read numbers: decimal digits only.
                    FlagCase{"PortWithPlus", {"h", "+80", "ip"}, "invalid port +80"},
                    FlagCase{"PortInHex", {"h", "0x50", "ip"}, "invalid port 0x50"}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelFlags, ValuesLand) {
  auto flags = ParseTunnelFlags(std::vector<std::string_view>{"vpn.example", "443", "10.9.0.7"});
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  EXPECT_FALSE(flags->help);
  EXPECT_EQ(flags->serverHost, "vpn.example");
  EXPECT_EQ(flags->serverPort, 443);
  EXPECT_EQ(flags->clientIP, "10.9.0.7");
  // One argument would normally be a wrong count; help has to be recognised before that check.
  auto help = ParseTunnelFlags(std::vector<std::string_view>{"-h"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
}

// Printed alone for a wrong argument count: generated, it reads as it always
// has (no flag list: --help is the only flag).
TEST(TunnelFlags, UsageIsGeneratedAsUsersKnowIt) {
  // Exact comparison, including the final newline; the text names the three arguments in the order
  // the parser takes them.
  EXPECT_EQ(std::string(TunnelUsage()),
            "usage: kivrovpn-tunnel SERVER_HOST SERVER_PORT CLIENT_IP\n"
            "Brings the KivroVPN tunnel up (kill switch, handshake, interface kivro0, DNS)\n"
            "and keeps it up until SIGINT or SIGTERM. Needs CAP_NET_ADMIN.\n");
}

}  // namespace
}  // namespace cli
