// The development account service's command line: every flag in both
// forms, the defaults, and the error each bad one gets.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "support/flag_case.h"

namespace cli {
namespace {

using testsupport::FlagCase;

// Ties the FlagCase rows to one parameterised suite, so a failing command line is reported as a
// test of its own. The table checks the error text, while the fields a good command line fills in
// are checked by ValuesLand further down.
class FlagTable : public testing::TestWithParam<FlagCase> {};

// The parser goes in as an argument, so the shared check stays independent of which program's
// flags are read. GetParam() yields the table row this run belongs to.
TEST_P(FlagTable, Parses) { testsupport::CheckFlagCase(ParseDevAccountFlags, GetParam()); }

// A row holds the test name, the arguments and the error text. Names must be unique and limited to
// letters, digits and underscores, because the lambda at the end hands them to GoogleTest. Rows
// aimed at another flag still pass --cert and --key, or the missing-pair error could hide the one
// under test. An empty --cert= counts as absent. In UserTakesOneValue, --user consumes a:b alone,
// so c:d is read as the next flag and refused. The bad numbers sit just outside their form: 70000
// exceeds the 65535 port limit, and 300 does not fit an IPv4 octet.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagTable,
    testing::Values(
        FlagCase{"CertAndKey", {"--cert", "c", "--key", "k"}, ""},
        FlagCase{"EqualsForm", {"--cert=c", "--key=k", "--listen=0.0.0.0:443"}, ""}, FlagCase{"Help", {"--help"}, ""},
        FlagCase{"ShortHelp", {"-h"}, ""}, FlagCase{"NoCert", {"--key", "k"}, "--cert and --key are required"},
        FlagCase{"EmptyCert", {"--cert=", "--key", "k"}, "--cert and --key are required"},
        FlagCase{"MissingValue", {"--cert", "c", "--key"}, "flag needs a value: --key"},
        FlagCase{"Unknown", {"--cert", "c", "--key", "k", "--verbose"}, "unknown flag: --verbose"},
        FlagCase{"UnknownWithValue", {"--cert", "c", "--key", "k", "--port=1"}, "unknown flag: --port=1"},
        FlagCase{
            "ListenWithoutPort", {"--cert", "c", "--key", "k", "--listen", "127.0.0.1"}, "--listen wants ADDR:PORT"},
        FlagCase{
            "ListenBadPort", {"--cert", "c", "--key", "k", "--listen", "127.0.0.1:70000"}, "--listen wants ADDR:PORT"},
        FlagCase{"UserWithoutPassword", {"--cert", "c", "--key", "k", "--user", "bob"}, "--user wants NAME:PASSWORD"},
        FlagCase{"UserWithoutName", {"--cert", "c", "--key", "k", "--user", ":pw"}, "--user wants NAME:PASSWORD"},
        FlagCase{"UserTakesOneValue", {"--cert", "c", "--key", "k", "--user", "a:b", "c:d"}, "unknown flag: c:d"},
        FlagCase{"EmptyServerAddress",
                 {"--cert", "c", "--key", "k", "--server-address="},
                 "--server-address wants an address"},
        FlagCase{
            "PortZero", {"--cert", "c", "--key", "k", "--kivrovpn-port", "0"}, "--kivrovpn-port wants a port number"},
        FlagCase{"PortInHex",
                 {"--cert", "c", "--key", "k", "--kivrovpn-port", "0x50"},
                 "--kivrovpn-port wants a port number"},
        FlagCase{"BadClientIP",
                 {"--cert", "c", "--key", "k", "--client-ip", "10.9.0.300"},
                 "--client-ip wants an IPv4 address"},
        FlagCase{"TtlZero", {"--cert", "c", "--key", "k", "--token-ttl", "0"}, "--token-ttl wants a number of seconds"},
        FlagCase{
            "TtlWord", {"--cert", "c", "--key", "k", "--token-ttl", "soon"}, "--token-ttl wants a number of seconds"}),
    [](const auto& info) { return info.param.name; });

TEST(DevServiceFlags, ValuesLand) {
  // Values chosen to show where the parser splits. The brackets of [::1]:9443 are dropped, leaving
  // host ::1 and port 9443. An account splits at its first colon, so bob:pa:ss gives the name bob
  // and the password pa:ss. With eve: the password is empty, which is accepted, unlike the empty
  // name in the table's :pw row.
  std::vector<std::string_view> args{
      "--cert",          "c.pem",     "--key",       "k.pem",     "--listen",         "[::1]:9443",
      "--user",          "bob:pa:ss", "--user",      "eve:",      "--server-address", "vpn.test",
      "--kivrovpn-port", "443",       "--client-ip", "10.9.0.10", "--token-ttl",      "90"};
  auto flags = ParseDevAccountFlags(args);
  // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
  // options after a failed parse.
  ASSERT_TRUE(flags.has_value()) << flags.error().message();
  const devaccount::Options& o = flags->options;
  EXPECT_FALSE(flags->help);
  EXPECT_EQ(o.certFile, "c.pem");
  EXPECT_EQ(o.keyFile, "k.pem");
  EXPECT_EQ(o.listenHost, "::1");
  EXPECT_EQ(o.listenPort, 9443);
  ASSERT_EQ(o.users.size(), 2u) << "listed users replace the default one";
  EXPECT_EQ(o.users[0].name, "bob");
  EXPECT_EQ(o.users[0].password, "pa:ss");
  EXPECT_EQ(o.users[1].name, "eve");
  EXPECT_EQ(o.users[1].password, "");
  EXPECT_EQ(o.serverAddress, "vpn.test");
  EXPECT_EQ(o.kivrovpnPort, 443);
  EXPECT_EQ(o.clientIP, "10.9.0.10");
  EXPECT_EQ(o.tokenTtl, std::chrono::seconds(90));

  // Only the two required flags are given, so the remaining fields show their defaults. These
  // repeat numbers printed in the usage text below; changing one means updating both tests.
  auto defaults = ParseDevAccountFlags(std::vector<std::string_view>{"--cert", "c", "--key", "k"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->options.listenHost, "127.0.0.1");
  EXPECT_EQ(defaults->options.listenPort, 8443);
  ASSERT_EQ(defaults->options.users.size(), 1u);
  EXPECT_EQ(defaults->options.users[0].name, "demo");
  EXPECT_EQ(defaults->options.users[0].password, "demo");
  EXPECT_EQ(defaults->options.kivrovpnPort, 51820);
  EXPECT_EQ(defaults->options.clientIP, "10.9.0.2");
}

// Printed after every bad flag: generated from the options, it reads as it
// always has, under the name the program was started by.
TEST(DevServiceFlags, UsageIsGeneratedAsUsersKnowIt) {
  // The program name is passed in and appears only in the first line. The comparison is exact, so
  // column padding, line breaks and the final newline count too.
  EXPECT_EQ(DevAccountUsage("kivrovpn-dev-account"),
            "usage: kivrovpn-dev-account --cert FILE --key FILE [options]\n"
            "A development stand-in for the account service (HTTPS).\n"
            "  --cert FILE            server certificate, PEM (see scripts/dev-ca)\n"
            "  --key FILE             its private key, PEM\n"
            "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8443)\n"
            "  --user NAME:PASSWORD   an account; repeatable (default demo:demo)\n"
            "                         (visible to other local users in the process list)\n"
            "  --server-address ADDR  VPN server address in key records (default 127.0.0.1)\n"
            "  --kivrovpn-port PORT   VPN server UDP port in key records (default 51820)\n"
            "  --client-ip ADDR       first user's tunnel address; later users count up (default 10.9.0.2)\n"
            "  --token-ttl SECONDS    session lifetime (default 3600)\n"
            "  --help                 this text\n");
}

}  // namespace
}  // namespace cli
