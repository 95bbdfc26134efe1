// The server's command line: every flag in both forms, the defaults, and the
// error each bad one gets.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "support/flag_case.h"

namespace cli {
namespace {

using testsupport::FlagCase;

// Gives the server's rows a suite name of their own, separate from the other programs' tables.
// Rows here look at acceptance and error wording; the parsed fields, including those derived from
// --address, are checked in DefaultsAndValuesLand.
class ServerFlagTable : public testing::TestWithParam<FlagCase> {};

// Runs once per row, with the server's parser handed to the same check the other flag tests use.
TEST_P(ServerFlagTable, ParsesOrNamesTheFlag) { testsupport::CheckFlagCase(ParseServerFlags, GetParam()); }

// Limits are probed from both sides where it matters: MTU 576 is the lowest ordinary value and 575
// is refused, yet 0 is allowed because it means keeping the kernel's MTU. The name
// sixteen-letters! has 16 characters, one more than Linux allows for an interface, whose 16-byte
// field includes the closing NUL. An unknown flag is reported without its value, so --port=9
// becomes --port. Session limits are also checked against each other: 200000 sessions plus 64
// half-open ones need 342 MiB, above the default 256 but within 512. That check must wait for all
// flags, since --max-nonce-memory may come last.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerFlagTable,
    testing::Values(FlagCase{"None", {}, ""}, FlagCase{"Help", {"--help"}, ""}, FlagCase{"ShortHelp", {"-h"}, ""},
                    FlagCase{"EqualsForm", {"--listen=127.0.0.1:9", "--mtu=0"}, ""},
                    FlagCase{"LowestMtu", {"--mtu", "576"}, ""},
                    FlagCase{"UnknownFlag", {"--verbose"}, "unknown flag: --verbose"},
                    FlagCase{"UnknownFlagWithValue", {"--tun", "t0", "--port=9"}, "unknown flag: --port"},
                    FlagCase{"StrayWord", {"serve"}, "unknown flag: serve"},
                    FlagCase{"MissingValue", {"--listen", "0.0.0.0:1", "--tun"}, "flag needs an argument: --tun"},
                    FlagCase{"EmptyTun", {"--tun="}, "invalid interface name: "},
                    FlagCase{"LongTun", {"--tun", "sixteen-letters!"}, "invalid interface name: sixteen-letters!"},
                    FlagCase{"MtuTooSmall", {"--mtu", "575"}, "invalid value for --mtu: 575"},
                    FlagCase{"MtuTooBig", {"--mtu=65536"}, "invalid value for --mtu: 65536"},
                    // Decimal digits only: no other base, no '+'.
                    FlagCase{"MtuInHex", {"--mtu", "0x500"}, "invalid value for --mtu: 0x500"},
                    FlagCase{"SessionsWithPlus", {"--max-sessions", "+9"}, "invalid value for --max-sessions: +9"},
                    FlagCase{"SessionsZero", {"--max-sessions", "0"}, "invalid value for --max-sessions: 0"},
                    FlagCase{"HalfOpenWord", {"--max-half-open", "many"}, "invalid value for --max-half-open: many"},
                    FlagCase{"NonceMemoryZero", {"--max-nonce-memory", "0"}, "invalid value for --max-nonce-memory: 0"},
                    FlagCase{"SessionsBeyondNonceMemory",
                             {"--max-sessions", "200000"},
                             "--max-sessions 200000 with --max-half-open 64 needs 342 MiB of replay records at the "
                             "least, more than --max-nonce-memory 256"},
                    FlagCase{"SessionsWithinNonceMemory", {"--max-sessions", "200000", "--max-nonce-memory=512"}, ""},
                    FlagCase{"IdleTooLong", {"--idle-timeout", "86401"}, "invalid value for --idle-timeout: 86401"},
                    FlagCase{"IdleNegative", {"--idle-timeout", "-5"}, "invalid value for --idle-timeout: -5"},
                    FlagCase{"AddressWithoutPrefix", {"--address", "10.9.0.1"}, "invalid --address: 10.9.0.1"},
                    FlagCase{"AddressPrefixTooLong", {"--address=10.9.0.1/33"}, "invalid --address: 10.9.0.1/33"}),
    [](const auto& info) { return info.param.name; });

// Three parses: no arguments, a mix of both flag forms, and a help request. Together they show
// that given values replace defaults and that derived fields follow the flag they come from.
TEST(ServerFlags, DefaultsAndValuesLand) {
  auto defaults = ParseServerFlags({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->help);
  // The defaults asserted here also appear as text in the usage test below, so a changed default
  // has to be updated in both places.
  EXPECT_EQ(defaults->listen, "0.0.0.0:51820");
  EXPECT_EQ(defaults->tun, "kivros0");
  EXPECT_EQ(defaults->address, "10.9.0.1/24");
  EXPECT_EQ(defaults->mtu, 1420);
  EXPECT_EQ(defaults->ip, "10.9.0.1");
  EXPECT_EQ(defaults->prefix, 24);
  EXPECT_EQ(defaults->settings.maxSessions, 256u);
  EXPECT_EQ(defaults->settings.maxHalfOpen, 64u);
  // The flag is in MiB but the setting is in bytes: 256 shifted left by 20 is 268435456.
  EXPECT_EQ(defaults->settings.maxNonceMemory, size_t{256} << 20);
  EXPECT_EQ(defaults->settings.idleTimeout, std::chrono::seconds(180));
  // The address as one number with the first octet highest: 10, 9, 0, 1 become 0a, 09, 00, 01.
  EXPECT_EQ(defaults->settings.serverTunnelAddress, 0x0a090001u);
  // The network keeps the host bits of the address. It is not masked to 0x0a090000 here, so code
  // comparing against it has to apply the prefix of 24 itself.
  EXPECT_EQ(defaults->settings.tunnelNetwork, 0x0a090001u);
  EXPECT_EQ(defaults->settings.tunnelPrefix, 24);

  // --tun appears twice on purpose, with other flags in between, to show that a repeat replaces
  // the earlier value instead of failing or adding to it.
  std::vector<std::string_view> args{"--listen",
                                     "127.0.0.1:4000",
                                     "--tun",
                                     "kt1",
                                     "--address=10.20.0.9/16",
                                     "--max-sessions",
                                     "9",
                                     "--max-half-open",
                                     "3",
                                     "--idle-timeout",
                                     "60",
                                     "--mtu",
                                     "1280",
                                     "--tun",
                                     "kt2"};
  auto flags = ParseServerFlags(args);
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  EXPECT_EQ(flags->listen, "127.0.0.1:4000");
  EXPECT_EQ(flags->tun, "kt2") << "the last one given counts";
  EXPECT_EQ(flags->ip, "10.20.0.9");
  EXPECT_EQ(flags->prefix, 16);
  EXPECT_EQ(flags->mtu, 1280);
  EXPECT_EQ(flags->settings.maxSessions, 9u);
  EXPECT_EQ(flags->settings.maxHalfOpen, 3u);
  EXPECT_EQ(flags->settings.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(flags->settings.serverTunnelAddress, 0x0a140009u);
  EXPECT_EQ(flags->settings.tunnelPrefix, 16);

  // Help after an ordinary flag still succeeds and sets the help field, so a caller has to test
  // that field before acting on the other values.
  auto help = ParseServerFlags(std::vector<std::string_view>{"--mtu", "1280", "--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_TRUE(help->help);
  EXPECT_TRUE(std::string_view(ServerUsage()).starts_with("usage: kivrovpn-server [options]\n"));
}

// Printed after every bad flag: generated from the options, it reads as it
// always has.
TEST(ServerFlags, UsageIsGeneratedAsUsersKnowIt) {
  // Converted to std::string so that the characters are compared, whatever string type the
  // function returns.
  EXPECT_EQ(std::string(ServerUsage()),
            "usage: kivrovpn-server [options]\n"
            "  --listen ADDR:PORT     UDP address to serve on (default 0.0.0.0:51820)\n"
            "  --tun NAME             TUN interface to create (default kivros0)\n"
            "  --address CIDR         the server's tunnel address (default 10.9.0.1/24)\n"
            "  --max-sessions N       sessions with a finished handshake at most (default 256)\n"
            "  --max-half-open N      unfinished handshakes at most (default 64)\n"
            "  --max-nonce-memory MIB replay records of all sessions at most (default 256)\n"
            "  --idle-timeout SECS    end a session silent this long (default 180)\n"
            "  --mtu N                MTU of the TUN interface, 0 keeps the kernel's (default 1420)\n"
            "  --help                 this text\n");
}

}  // namespace
}  // namespace cli
