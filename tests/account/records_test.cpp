// The decoding rules of both records, the login body and the cookie, as
// tables of bodies and expected records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "account/account.h"
#include "account/json.h"

namespace account {
namespace {

// One body and the three strings it must decode to. An empty expected string covers both a missing
// member and an empty one, since the record does not tell them apart.
struct LoginCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique and free of blanks and punctuation.
  std::string name;
  std::string body;
  std::string token, username, error;
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the parameter type to the test and its table.
class LoginDecode : public testing::TestWithParam<LoginCase> {};

TEST_P(LoginDecode, Decodes) {
  const LoginCase& c = GetParam();
  // The decoder returns a plain record and has no error to report. A body with a fault anywhere in
  // its first value gives an empty record, even when good members came before:
  // {"token":"t","error":"e",} loses both strings to the trailing comma.
  LoginResponse r = DecodeLoginResponse(c.body);
  // Members take effect in the order they stand, whatever their case: "token":"a" followed by
  // "Token":"b" gives b. A later null or number is skipped and leaves the earlier string in place.
  EXPECT_EQ(r.Token, c.token);
  // Keys match without regard to case, and two characters outside ASCII fold as well: U+212A
  // counts as k and U+017F as s. A key that is merely longer, shorter or padded with a blank is an
  // unknown member.
  EXPECT_EQ(r.Username, c.username);
  EXPECT_EQ(r.Error, c.error);
}

// After name and body, each row lists token, username and error. Text after the first complete
// object is ignored, but a byte order mark before it, or a first value that is not an object,
// empties the record. Unknown members are skipped yet still checked: 1e400 passes because its
// syntax is fine, while 01, 1. and [1,] spoil the whole body. Some literals are split after a hex
// escape because C++ would read a following e or A as another digit of it.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginDecode,
    testing::Values(LoginCase{"AllMembers", R"({"token":"t","username":"u","error":"e"})", "t", "u", "e"},
                    LoginCase{"MissingMembersStayEmpty", R"({"token":"t"})", "t", "", ""},
                    LoginCase{"WhitespaceAround", " \t\r\n{ \"token\" : \"t\" } \n", "t", "", ""},
                    LoginCase{"TrailingDataIgnored", R"({"token":"a"} garbage)", "a", "", ""},
                    LoginCase{"SecondValueIgnored", R"({"token":"a"}{"token":"b"})", "a", "", ""},
                    LoginCase{"CapitalToken", R"({"Token":"abc"})", "abc", "", ""},
                    LoginCase{"AllCaps", R"({"TOKEN":"abc","USERNAME":"x","ErRoR":"no"})", "abc", "x", "no"},
                    LoginCase{"KelvinSignFoldsToK",
                              "{\"to\xE2\x84\xAA"
                              "en\":\"k\"}",
                              "k", "", ""},
                    LoginCase{"LongSFoldsToS",
                              "{\"u\xC5\xBF"
                              "ername\":\"s\"}",
                              "", "s", ""},
                    LoginCase{"NoPrefixMatch", R"({"tokens":"x","toke":"y"," token":"z"})", "", "", ""},
                    LoginCase{"EscapedKey", R"({"\u0074oken":"t"})", "t", "", ""},
                    LoginCase{"DuplicateLaterWins", R"({"token":"a","token":"b"})", "b", "", ""},
                    LoginCase{"ExactThenFoldedLaterWins", R"({"token":"a","Token":"b"})", "b", "", ""},
                    LoginCase{"FoldedThenExactLaterWins", R"({"Token":"a","token":"b"})", "b", "", ""},
                    LoginCase{"NullLeavesUnchanged", R"({"token":"a","token":null})", "a", "", ""},
                    LoginCase{"WrongTypeLeavesUnchanged", R"({"token":"a","token":5,"error":"e"})", "a", "", "e"},
                    LoginCase{"ObjectForString", R"({"token":{"x":[1,2]},"username":"u"})", "", "u", ""},
                    LoginCase{"ArrayForString", R"({"token":["t"],"username":"u"})", "", "u", ""},
                    LoginCase{"BoolForString", R"({"token":true,"username":"u"})", "", "u", ""},
                    LoginCase{"UnknownMembersIgnored", R"({"x":{"y":[{},[],null,true,-1.5e3]},"token":"t"})", "t", "",
                              ""},
                    LoginCase{"HugeNumberInUnknownMember",
                              R"({"n":1e400,"m":123456789012345678901234567890,"token":"t"})", "t", "", ""},
                    LoginCase{"Escapes", R"({"error":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})", "", "",
                              "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    LoginCase{"LoneSurrogateBecomesReplacement", R"({"error":"x\ud800y\udc00z\ud800\u0041"})", "", "",
                              "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD"
                              "A"},
                    LoginCase{"InvalidUtf8BecomesReplacementPerByte", "{\"error\":\"a\xFF\xE2\x84z\"}", "", "",
                              "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
                    LoginCase{"RawUtf8Kept", "{\"error\":\"\xC3\xA9\xEF\xBF\xBD\"}", "", "", "\xC3\xA9\xEF\xBF\xBD"},
                    // Anything that is not a complete, well-formed object leaves the record empty.
                    LoginCase{"Empty", "", "", "", ""}, LoginCase{"OnlySpace", "  \n", "", "", ""},
                    LoginCase{"ByteOrderMark", "\xEF\xBB\xBF{\"token\":\"t\"}", "", "", ""},
                    LoginCase{"Null", "null", "", "", ""}, LoginCase{"Array", R"([{"token":"t"}])", "", "", ""},
                    LoginCase{"String", R"("token")", "", "", ""},
                    LoginCase{"Html", "<html><body>502 Bad Gateway</body></html>", "", "", ""},
                    LoginCase{"Truncated", R"({"token":"t","error":"e")", "", "", ""},
                    LoginCase{"TruncatedString", R"({"token":"t)", "", "", ""},
                    LoginCase{"FaultAfterGoodMembers", R"({"token":"t","error":"e",})", "", "", ""},
                    LoginCase{"MissingColon", R"({"token" "t"})", "", "", ""},
                    LoginCase{"SingleQuotes", R"({'token':'t'})", "", "", ""},
                    LoginCase{"ControlCharInString", "{\"token\":\"a\nb\"}", "", "", ""},
                    LoginCase{"BadEscape", R"({"token":"\x41"})", "", "", ""},
                    LoginCase{"ShortUnicodeEscape", R"({"token":"\u12"})", "", "", ""},
                    LoginCase{"LeadingZero", R"({"n":01,"token":"t"})", "", "", ""},
                    LoginCase{"BareFraction", R"({"n":1.,"token":"t"})", "", "", ""},
                    LoginCase{"BadLiteral", R"({"n":nul,"token":"t"})", "", "", ""},
                    LoginCase{"UnbalancedInSkipped", R"({"n":[1,2},"token":"t"})", "", "", ""},
                    LoginCase{"TrailingCommaInSkipped", R"({"n":[1,],"token":"t"})", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(LoginDecodeLimits, NestingIsBounded) {
  // Builds a body whose deepest point is `depth` levels down, the outer object being the first:
  // nested(3) is {"x":[[]],"token":"t"}. The token follows the nesting, so it is found only if the
  // decoder gets through all of it.
  auto nested = [](size_t depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"token\":\"t\"}";
  };
  // The limit is inclusive: 9999 arrays inside the object make 10000 levels and still decode.
  EXPECT_EQ(DecodeLoginResponse(nested(10'000)).Token, "t");
  // One level more counts as a fault in the body, so the well-formed token after it is lost too.
  EXPECT_EQ(DecodeLoginResponse(nested(10'001)).Token, "");
  // Deep garbage must neither recurse nor crash.
  EXPECT_EQ(DecodeLoginResponse("{\"x\":" + std::string(1'000'000, '[')).Token, "");
}

// One body and the complete record it must decode to, so fields the body does not mention are
// checked as well.
struct KeysCase {
  std::string name;
  std::string body;
  VPNKeysResponse want;
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

// Builds an expected record from positional arguments: seven strings, then the ports in the order
// WireGuardPort, OpenVPNPort, KivroVPNPort. Neighbours share a type, so swapped arguments still
// compile. In a row ending "c", "a", 0, 0, 7 the client IP is c, the address a and KivroVPNPort 7.
VPNKeysResponse Keys(std::string username, std::string wgPriv, std::string wgPub, std::string wgIP, std::string key,
                     std::string ip, std::string address, int64_t wgPort, int64_t ovpnPort, int64_t port) {
  VPNKeysResponse r;
  r.Username = std::move(username);
  // The braces fill the members by position, so the arguments must keep to the order in which the
  // record takes them.
  r.WireGuard = {std::move(wgPriv), std::move(wgPub), std::move(wgIP)};
  r.KivroVPN = {std::move(key), std::move(ip)};
  r.Server.Address = std::move(address);
  // The ports are 64-bit and the decoder does not limit them to valid port numbers; the table
  // expects INT64_MIN and INT64_MAX to come through unchanged.
  r.Server.WireGuardPort = wgPort;
  r.Server.OpenVPNPort = ovpnPort;
  r.Server.KivroVPNPort = port;
  return r;
}

// Compares field by field, so a failure names the field that differs. A field added to the record
// has to be added here too, or no row checks it.
void ExpectKeysEqual(const VPNKeysResponse& got, const VPNKeysResponse& want) {
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.WireGuard.PrivateKey, want.WireGuard.PrivateKey);
  EXPECT_EQ(got.WireGuard.PublicKey, want.WireGuard.PublicKey);
  EXPECT_EQ(got.WireGuard.ClientIP, want.WireGuard.ClientIP);
  EXPECT_EQ(got.KivroVPN.Key, want.KivroVPN.Key);
  EXPECT_EQ(got.KivroVPN.ClientIP, want.KivroVPN.ClientIP);
  EXPECT_EQ(got.Server.Address, want.Server.Address);
  EXPECT_EQ(got.Server.WireGuardPort, want.Server.WireGuardPort);
  EXPECT_EQ(got.Server.OpenVPNPort, want.Server.OpenVPNPort);
  EXPECT_EQ(got.Server.KivroVPNPort, want.Server.KivroVPNPort);
}

class KeysDecode : public testing::TestWithParam<KeysCase> {};

// The whole record is compared for every row, which also shows that a value does not end up in a
// neighbouring field.
TEST_P(KeysDecode, Decodes) { ExpectKeysEqual(DecodeVPNKeysResponse(GetParam().body), GetParam().want); }

// A port counts only when written as a plain integer that fits 64 bits. 1.0, 1e2, a quoted "443"
// and 9223372036854775808, one past the maximum, leave the field as it was. A repeated "server"
// object adds to the earlier one: an address from the first and a port from the second both stay.
// Names belong to their level, so a top-level "address" does not reach the server record. A syntax
// error at the very end still empties everything decoded before it.
INSTANTIATE_TEST_SUITE_P(
    Table, KeysDecode,
    testing::Values(
        KeysCase{
            "Full",
            R"({"username":"demo","wireguard":{"private_key":"p","public_key":"q","client_ip":"10.8.0.2"},)"
            R"("kivrovpn":{"key":"k","client_ip":"10.9.0.2"},)"
            R"("server":{"address":"vpn.example","wireguard_port":51820,"openvpn_port":1194,"kivrovpn_port":443}})",
            Keys("demo", "p", "q", "10.8.0.2", "k", "10.9.0.2", "vpn.example", 51820, 1194, 443)},
        KeysCase{"PortAsStringLeavesZero",
                 R"({"server":{"address":"1.2.3.4","kivrovpn_port":"443","openvpn_port":1194},)"
                 R"("kivrovpn":{"client_ip":"10.9.0.2"}})",
                 Keys("", "", "", "", "", "10.9.0.2", "1.2.3.4", 0, 1194, 0)},
        KeysCase{"ErrorObject", R"({"error":"unauthorized"})", Keys("", "", "", "", "", "", "", 0, 0, 0)},
        KeysCase{"CaseInsensitiveNested",
                 R"({"SERVER":{"Address":"a","KivroVPN_Port":7},"KivroVPN":{"Client_IP":"c"}})",
                 Keys("", "", "", "", "", "c", "a", 0, 0, 7)},
        KeysCase{"IntegerRange",
                 R"({"server":{"wireguard_port":-9223372036854775808,"openvpn_port":9223372036854775807,)"
                 R"("kivrovpn_port":-0}})",
                 Keys("", "", "", "", "", "", "", INT64_MIN, INT64_MAX, 0)},
        KeysCase{"IntegerOutOfRangeOrFraction",
                 R"({"server":{"address":"a","wireguard_port":9223372036854775808,)"
                 R"("openvpn_port":-9223372036854775809,"kivrovpn_port":1.0}})",
                 Keys("", "", "", "", "", "", "a", 0, 0, 0)},
        KeysCase{"ExponentAndOverflowRejected",
                 R"({"server":{"address":"a","wireguard_port":1e2,"openvpn_port":1e400,"kivrovpn_port":5}})",
                 Keys("", "", "", "", "", "", "a", 0, 0, 5)},
        KeysCase{"WrongTypeKeepsEarlierValue", R"({"server":{"kivrovpn_port":5,"kivrovpn_port":"6"}})",
                 Keys("", "", "", "", "", "", "", 0, 0, 5)},
        KeysCase{"NestedNonObjectLeavesRecord",
                 R"({"server":{"address":"a"},"server":"b","server":[1],"server":null,"server":7})",
                 Keys("", "", "", "", "", "", "a", 0, 0, 0)},
        KeysCase{"RepeatedNestedObjectsMerge", R"({"server":{"address":"a"},"server":{"kivrovpn_port":9}})",
                 Keys("", "", "", "", "", "", "a", 0, 0, 9)},
        KeysCase{"NestedFieldsDoNotLeak", R"({"address":"top","server":{"username":"inner"}})",
                 Keys("", "", "", "", "", "", "", 0, 0, 0)},
        KeysCase{"SyntaxErrorAnywhereEmptiesAll", R"({"server":{"address":"a","kivrovpn_port":5}, "username":})",
                 Keys("", "", "", "", "", "", "", 0, 0, 0)}),
    [](const auto& info) { return info.param.name; });

// Credentials and the exact body they must produce, byte for byte.
struct BodyCase {
  std::string name;
  std::string username, password;
  std::string want;
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class LoginBodyTable : public testing::TestWithParam<BodyCase> {};

TEST_P(LoginBodyTable, Writes) {
  const BodyCase& c = GetParam();
  // The password goes second in the call but first in the body, as the expected strings show.
  std::string body = LoginBody(c.username, c.password);
  EXPECT_EQ(body, c.want);
  // Whatever went in, a strict reader accepts what comes out.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  // The parse above has exceptions turned off and marks bad input as discarded instead. The ASSERT
  // stops here in that case and prints the body.
  ASSERT_FALSE(parsed.is_discarded()) << body;
  // Exactly two members: no quote or backslash in the input may end its string early and add
  // another.
  EXPECT_EQ(parsed.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginBodyTable,
    testing::Values(BodyCase{"Empty", "", "", R"({"password":"","username":""})"},
                    BodyCase{"Plain", "demo", "s3cret pass", R"({"password":"s3cret pass","username":"demo"})"},
                    BodyCase{"NoTrimming", " a ", "\t", R"({"password":"\t","username":" a "})"},
                    BodyCase{"HtmlCharacters", "<b>", "a<b&c>d",
                             R"({"password":"a\u003cb\u0026c\u003ed","username":"\u003cb\u003e"})"},
                    BodyCase{"QuoteAndBackslash", "x", "\"\\/", R"({"password":"\"\\/","username":"x"})"},
                    BodyCase{"ControlCharacters", "x", std::string("\b\f\n\r\x01\x1f\x7f", 7) + std::string(1, '\0'),
                             R"({"password":"\b\f\n\r\u0001\u001f)"
                             "\x7f"
                             R"(\u0000","username":"x"})"},
                    BodyCase{"LineSeparators", "x",
                             "a\xE2\x80\xA8"
                             "b\xE2\x80\xA9",
                             R"({"password":"a\u2028b\u2029","username":"x"})"},
                    BodyCase{"Utf8Kept", "J\xC3\xBCrgen", "\xF0\x9F\x94\x91\xEF\xBF\xBD",
                             "{\"password\":\"\xF0\x9F\x94\x91\xEF\xBF\xBD\",\"username\":\"J\xC3\xBCrgen\"}"},
                    BodyCase{"InvalidByte", "x",
                             "a\xFF"
                             "b",
                             R"({"password":"a\ufffdb","username":"x"})"},
                    BodyCase{"TruncatedSequenceEachByte", "x", "\xE2\x82",
                             R"({"password":"\ufffd\ufffd","username":"x"})"},
                    BodyCase{"OverlongAndSurrogateBytes", "\xC0\xAF", "\xED\xA0\x80",
                             R"({"password":"\ufffd\ufffd\ufffd","username":"\ufffd\ufffd"})"},
                    BodyCase{"BeyondUnicode", "x", "\xF4\x90\x80\x80",
                             R"({"password":"\ufffd\ufffd\ufffd\ufffd","username":"x"})"}),
    [](const auto& info) { return info.param.name; });

// The escapes are only another spelling: a JSON parser must give back the original bytes. The text
// mixes characters that are escaped, such as < and U+2028, with two that pass through raw.
TEST(LoginBody, RoundTripsValidText) {
  std::string password = "p\xC3\xA4ss <&> \"\\ \xE2\x80\xA8 \xF0\x9F\x98\x80";
  // Parses with exceptions on, so a malformed body ends the test here.
  auto parsed = nlohmann::json::parse(LoginBody("n", password));
  EXPECT_EQ(parsed["password"], password);
  EXPECT_EQ(parsed["username"], "n");
}

// A token and the full cookie text, name included, that it must become.
struct CookieCase {
  std::string name;
  std::string token;
  std::string want;
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

// Stateless as well; the type serves to attach the table to the test.
class SessionCookieTable : public testing::TestWithParam<CookieCase> {};

// SessionCookie cannot refuse a token. Whatever it is given, it returns a cookie, if need be with
// nothing after the equals sign.
TEST_P(SessionCookieTable, Cleans) { EXPECT_EQ(SessionCookie(GetParam().token), GetParam().want); }

// Dropping comes first: quotes, semicolons, backslashes, control bytes and everything outside
// ASCII go, so both bytes of C3 A9 vanish. What is left is then put in quotes if it has a blank or
// a comma. "a b"; therefore loses its own quotes and the semicolon and gets new quotes around a b.
// A token made only of dropped bytes gives the same cookie as an empty one.
INSTANTIATE_TEST_SUITE_P(Table, SessionCookieTable,
                         testing::Values(CookieCase{"Empty", "", "session_token="},
                                         CookieCase{"Hex", "0123abcdef", "session_token=0123abcdef"},
                                         CookieCase{"DropsQuoteSemicolonBackslash", "a\"b;c\\d", "session_token=abcd"},
                                         CookieCase{"DropsControlAndNonAscii", "a\r\nb\x7f\xC3\xA9\tc",
                                                    "session_token=abc"},
                                         CookieCase{"KeepsOtherPrintables", "a=b/+?!~", "session_token=a=b/+?!~"},
                                         CookieCase{"BlankIsQuoted", "a b", "session_token=\"a b\""},
                                         CookieCase{"CommaIsQuoted", "a,b", "session_token=\"a,b\""},
                                         CookieCase{"QuotingAfterCleaning", "\"a b\";", "session_token=\"a b\""},
                                         CookieCase{"OnlyDroppedBytes", "\";\\\x01", "session_token="}),
                         [](const auto& info) { return info.param.name; });

// The first argument is the key as found in a body, the second the member name in lower case. The
// cases mark where folding ends: letters may differ in case, but nothing else may differ.
TEST(KeyMatches, FoldsOnlyCase) {
  EXPECT_TRUE(json::KeyMatches("token", "token"));
  EXPECT_TRUE(json::KeyMatches("ToKeN", "token"));
  // The underscore has no case and must match itself; the next line shows that a hyphen does not
  // stand in for it.
  EXPECT_TRUE(json::KeyMatches("CLIENT_IP", "client_ip"));
  EXPECT_FALSE(json::KeyMatches("client-ip", "client_ip"));
  // One character too many and, below, one too few: a common prefix is not enough, and an empty
  // key matches nothing here either.
  EXPECT_FALSE(json::KeyMatches("tokenx", "token"));
  EXPECT_FALSE(json::KeyMatches("toke", "token"));
  EXPECT_FALSE(json::KeyMatches("", "token"));
  // U+0130 (dotted capital I) folds to i only under full or Turkic folding.
  EXPECT_FALSE(
      json::KeyMatches("cl\xC4\xB0"
                       "ent_ip",
                       "client_ip"));
}

}  // namespace
}  // namespace account
