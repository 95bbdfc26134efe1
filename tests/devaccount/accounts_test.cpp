// The accounts without HTTPS: what the service's HTTPS tests leave out (the
// framing of login bodies and cookies, the body limit, the sweep of a full
// session table, the log lines, the refusals at creation).
#include "devaccount/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace devaccount {
namespace {

using nlohmann::json;

// Calls the account logic directly, with a clock the tests set by hand and a log that collects
// lines in memory. Both callbacks capture the fixture, so it must outlive the accounts object.
class AccountsTest : public testing::Test {
 protected:
  AccountOptions BaseOptions() {
    AccountOptions o;
    o.users = {{"demo", "demo"}, {"alice", "secret"}};
    o.tokenTtl = std::chrono::seconds(60);
    // Small enough that three logins fill the table and a fourth has to make room.
    o.maxSessions = 3;
    // Reads the offset on every call, so assigning clockSeconds_ moves time for an accounts object
    // that already exists.
    o.now = [this] { return start_ + std::chrono::seconds(clockSeconds_); };
    o.log = [this](std::string_view line) { lines_.emplace_back(line); };
    return o;
  }
  void SetUp() override { Make(BaseOptions()); }
  // Replaces the accounts object and with it all its sessions; collected log lines stay. A failed
  // assertion leaves only this function, not the test that called it.
  void Make(AccountOptions options) {
    auto accounts = Accounts::Create(std::move(options));
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
    accounts_ = std::move(*accounts);
  }

  std::string LoginToken(const std::string& user, const std::string& password) {
    Answer answer = accounts_->Login(json{{"username", user}, {"password", password}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    // A refusal body has no token member, so the caller gets an empty string next to the failure
    // recorded above.
    return json::parse(answer.body, nullptr, false).value("token", "");
  }
  // The user whose key record these Cookie headers fetch; "" when refused.
  std::string KeysUser(const std::vector<std::string>& cookies) {
    Answer answer = accounts_->Keys(cookies);
    json body = json::parse(answer.body, nullptr, false);
    if (answer.status != 200) {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(body, json({{"error", "unauthorized"}}));
      return "";
    }
    // A success without a name yields "?", which matches neither a test user nor the empty string
    // used for a refusal.
    return body.value("username", "?");
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int64_t clockSeconds_ = 0;
  std::vector<std::string> lines_;
  std::unique_ptr<Accounts> accounts_;
};

TEST_F(AccountsTest, LoginBodies) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for a 200
  };
  const std::string good = R"({"username":"demo","password":"demo"})";
  // Pads with spaces to exactly 65536 bytes: the JSON takes 37, so 65499 spaces follow. Trailing
  // blanks are valid JSON, so this still logs in, while one more space goes over the limit.
  const std::string atLimit = good + std::string(64 * 1024 - good.size(), ' ');
  // Credentials are compared whole, after JSON decoding: a trailing space or an escaped NUL makes
  // them differ. Text after the object spoils the body even when the object itself is right. Five
  // cases succeed against a table of three, so a full table must not refuse a login.
  for (const Case& c : {
           Case{good, 200, ""},
           Case{R"({"password":"demo","username":"demo","remember":true})", 200, ""},
           Case{"\t\r\n " + good + " \n", 200, ""},
           Case{R"({"username":"d\u0065mo","password":"demo"})", 200, ""},  // escapes decoded before comparing
           Case{atLimit, 200, ""},
           Case{atLimit + " ", 400, "request body too large"},
           Case{R"({"username":"demo","password":"demo\u0000"})", 401, "invalid credentials"},
           Case{R"({"username":"demo ","password":"demo"})", 401, "invalid credentials"},
           Case{R"({"username":"alice","password":"secret "})", 401, "invalid credentials"},
           Case{good + "x", 400, "request body must be a JSON object"},
           Case{good + "{}", 400, "request body must be a JSON object"},
           Case{good + "// remember me", 400, "request body must be a JSON object"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer answer = accounts_->Login(c.body);
    EXPECT_EQ(answer.status, c.status);
    json body = json::parse(answer.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(body.value("username", ""), "demo");
      // Only the length is checked here, 64 characters.
      EXPECT_EQ(body.value("token", "").size(), 64u);
    } else {
      EXPECT_EQ(body, json({{"error", c.error}}));
    }
  }
}

TEST_F(AccountsTest, CookieFraming) {
  // Two logins fit the table of three and no more follow, so both tokens stay valid through every
  // case.
  const std::string demo = LoginToken("demo", "demo");
  const std::string alice = LoginToken("alice", "secret");
  std::string upper = demo;
  // The unsigned char parameter matters, as toupper is undefined for negative values. The result
  // has the same length but other letters, to show that tokens are compared case-sensitively.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::vector<std::string> cookies;
    std::string user;
  };
  // An empty user means a 401. Blanks around name and value are dropped, and so is a matching pair
  // of double quotes; a lone or single quote stays part of the value. If the deciding cookie is
  // bad, a good one after it does not help.
  for (const Case& c : {
           Case{{"session_token=" + demo}, "demo"},
           Case{{"session_token=\"" + demo + "\""}, "demo"},
           Case{{" \tsession_token \t= \t" + demo + "\t "}, "demo"},
           Case{{"theme=dark; session_token=" + demo + "; lang=en"}, "demo"},
           Case{{"session_token=" + demo + ";"}, "demo"},
           Case{{"session_token; session_token=" + demo}, "demo"},  // a pair without '=' is skipped
           Case{{"theme=dark", "session_token=" + alice}, "alice"},
           // The first cookie of that name decides, across headers too.
           Case{{"session_token=" + demo + "; session_token=" + alice}, "demo"},
           Case{{"session_token=" + alice, "session_token=" + demo}, "alice"},
           Case{{"session_token=bogus; session_token=" + demo}, ""},
           Case{{"session_token=\"" + demo}, ""},
           Case{{"session_token='" + demo + "'"}, ""},
           Case{{"xsession_token=" + demo}, ""},
           Case{{"SESSION_TOKEN=" + demo}, ""},
           Case{{"session_token=" + upper}, ""},
           Case{{"session_token=" + demo.substr(0, 63)}, ""},
           Case{{"session_token="}, ""},
           Case{{";;;", "=" + demo}, ""},
           Case{{}, ""},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.cookies));
    EXPECT_EQ(KeysUser(c.cookies), c.user);
  }
}

TEST_F(AccountsTest, FullTableDropsExpiredSessionsBeforeLiveOnes) {
  // With a 60 second lifetime the logins at 0, 1 and 2 end at 60, 61 and 62. At 61 the table is
  // full, and the fourth login clears the first two, leaving the third and itself. Dropping only
  // the oldest would leave three.
  std::string first = LoginToken("demo", "demo");
  clockSeconds_ = 1;
  std::string second = LoginToken("demo", "demo");
  clockSeconds_ = 2;
  std::string third = LoginToken("alice", "secret");
  clockSeconds_ = 61;  // first and second have expired, third has not
  std::string fourth = LoginToken("demo", "demo");
  EXPECT_EQ(accounts_->CountSessions(), 2u) << "both expired sessions swept, not just the oldest";
  EXPECT_EQ(KeysUser({"session_token=" + third}), "alice");
  EXPECT_EQ(KeysUser({"session_token=" + fourth}), "demo");
  EXPECT_EQ(KeysUser({"session_token=" + second}), "");
}

TEST_F(AccountsTest, LogLinesNameNoSecrets) {
  AccountOptions options = BaseOptions();
  // The name holds an escape byte, which would act on a terminal if it were logged raw.
  options.users.push_back({"ev\x1b[2Jil", "pw"});
  Make(std::move(options));
  (void)accounts_->Login(R"({"username":"secret","password":"demo"})");
  std::string token = LoginToken("ev\x1b[2Jil", "pw");
  // The key record returns the name unchanged; only the log spells the byte out as four visible
  // characters.
  EXPECT_EQ(KeysUser({"session_token=" + token}), "ev\x1b[2Jil");
  (void)accounts_->Keys(std::vector<std::string>{"session_token=nope"});
  // Comparing the whole list also proves what is absent. The refused login leaves out the name it
  // was given, here alice's password, as people do type a password into the wrong field. The
  // refused key request adds no line.
  EXPECT_EQ(lines_, (std::vector<std::string>{"login refused", "login ok for user ev\\x1b[2Jil",
                                              "key record sent to user ev\\x1b[2Jil"}));
}

TEST(AccountsCreate, Refusals) {
  struct Case {
    std::vector<User> users;
    std::string clientIP;
    size_t maxSessions;
    std::string error;
  };
  // Each case breaks one rule and keeps the others, so the text shows which check fired. The
  // repeated user is not next to its twin, so comparing neighbours would miss it.
  for (const Case& c : {
           Case{{}, "10.9.0.2", 4, "no users"},
           Case{{{"demo", "a"}, {"bob", "b"}, {"demo", "c"}}, "10.9.0.2", 4, "user listed twice: demo"},
           Case{{{"demo", "a"}}, "10.9.0.2", 0, "session table must hold at least one session"},
           Case{{{"demo", "a"}}, "10.9.0", 4, "client address: not an IPv4 address"},
       }) {
    AccountOptions options;
    options.users = c.users;
    options.clientIP = c.clientIP;
    options.maxSessions = c.maxSessions;
    auto accounts = Accounts::Create(std::move(options));
    ASSERT_FALSE(accounts.has_value()) << c.error;
    EXPECT_EQ(accounts.error().message(), c.error);
  }
}

}  // namespace
}  // namespace devaccount
