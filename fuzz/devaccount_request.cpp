// Any bytes as requests to the development account service, without its
// HTTPS front. The first byte moves the clock (bits 2..7, in seconds) and
// picks what the rest is (bits 0..1):
//   0  a login body
//   1  Cookie header values, one per line
//   2  a login body, then after a NUL byte Cookie header values, one per
//      line, in which each '$' stands for the token that login handed out
//      (nothing when it was refused); without a NUL: "session_token=$"
// One Accounts lives for the whole run, so sessions carry over from input to
// input; a model of the tokens handed out judges every answer:
// - every body is a JSON object: {"error": string} unless the status is 200;
// - the status is 200, 400 or 401;
// - a login answers 200 exactly when the body is an object whose "username"
//   and "password" are strings equal to a configured user's, and its token is
//   64 lower-case hex digits that then fetch exactly that user's key record;
// - keys answer 200 only for a token handed out, not expired, and offered in
//   the cookies, with the record of the user it was handed to;
// - the session table never holds more than maxSessions;
// - the log names what happened and nothing else.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "devaccount/accounts.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxSessions = 4;
constexpr std::chrono::seconds kTtl{60};
constexpr size_t kMaxLoginBody = 64 * 1024;
// Tokens handed out and not yet expired; more than this many within one
// minute of the clock and the clock jumps ahead, so the model stays small.
constexpr size_t kMaxModel = 1024;

const std::vector<devaccount::User> kUsers = {{"demo", "demo"}, {"alice", "p<&>ss:word"}};
const std::vector<std::string> kClientIPs = {"10.9.0.2", "10.9.0.3"};

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Session {
  std::string user;
  Clock::time_point expires;
};

struct State {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::string lastLog;
  size_t logLines = 0;
  std::unique_ptr<devaccount::Accounts> accounts;
  std::map<std::string, Session> tokens;       // the model: handed out, not known to have expired
  std::map<std::string, std::string> records;  // each user's key record, as first fetched
};

State& TheState() {
  static State* state = [] {
    auto* s = new State;
    devaccount::AccountOptions options;
    options.users = kUsers;
    options.serverAddress = "198.18.0.1";
    options.kivrovpnPort = 40000;
    options.clientIP = kClientIPs[0];
    options.tokenTtl = kTtl;
    options.maxSessions = kMaxSessions;
    options.now = [s] { return s->now; };
    // Kept, not written: a run makes millions of these lines.
    options.log = [s](std::string_view line) {
      s->lastLog = line;
      ++s->logLines;
    };
    auto accounts = devaccount::Accounts::Create(std::move(options));
    if (!accounts) std::abort();
    s->accounts = std::move(*accounts);
    return s;
  }();
  return *state;
}

// The body as a JSON object; {"error": text} unless the status is 200.
json CheckedBody(const devaccount::Answer& answer) {
  Check(answer.status == 200 || answer.status == 400 || answer.status == 401);
  json body = json::parse(answer.body, nullptr, false);
  Check(!body.is_discarded() && body.is_object());
  if (answer.status != 200) Check(body.size() == 1 && body.contains("error") && body["error"].is_string());
  return body;
}

bool IsToken(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The configured user these credentials name, or -1.
int ExpectedUser(std::string_view text) {
  if (text.size() > kMaxLoginBody) return -1;
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return -1;
  auto user = body.find("username");
  auto pass = body.find("password");
  if (user == body.end() || pass == body.end() || !user->is_string() || !pass->is_string()) return -1;
  for (size_t i = 0; i < kUsers.size(); ++i) {
    if (*user == kUsers[i].name && *pass == kUsers[i].password) return static_cast<int>(i);
  }
  return -1;
}

// Logs in with this body and checks the answer; the token, or "" when refused.
std::string Login(State& s, std::string_view body) {
  size_t linesBefore = s.logLines;
  devaccount::Answer answer = s.accounts->Login(body);
  json reply = CheckedBody(answer);
  Check(s.accounts->CountSessions() <= kMaxSessions);
  int want = ExpectedUser(body);
  if (want < 0) {
    Check(answer.status != 200);
    // Refused credentials are logged without a name; malformed bodies not at all.
    Check(s.logLines == linesBefore + (answer.status == 401 ? 1 : 0));
    if (answer.status == 401) Check(s.lastLog == "login refused");
    return "";
  }
  const std::string& name = kUsers[want].name;
  Check(answer.status == 200 && reply.size() == 2 && reply["username"] == name && reply["token"].is_string());
  Check(s.logLines == linesBefore + 1 && s.lastLog == "login ok for user " + name);
  std::string token = reply["token"];
  Check(IsToken(token) && !s.tokens.contains(token));
  s.tokens[token] = Session{name, s.now + kTtl};
  return token;
}

// Asks for the key record with these Cookie headers and checks the answer;
// the user it belongs to, or "" when refused.
std::string Keys(State& s, const std::vector<std::string>& cookies) {
  size_t linesBefore = s.logLines;
  devaccount::Answer answer = s.accounts->Keys(cookies);
  json reply = CheckedBody(answer);
  Check(s.accounts->CountSessions() <= kMaxSessions);
  if (answer.status != 200) {
    Check(answer.status == 401 && reply["error"] == "unauthorized" && s.logLines == linesBefore);
    return "";
  }
  // The token offered must be one handed out, unexpired, and in the headers.
  std::optional<std::string> offered = devaccount::CookieValue(cookies, "session_token");
  Check(offered.has_value());
  auto it = s.tokens.find(*offered);
  Check(it != s.tokens.end() && it->second.expires > s.now);
  bool inHeaders = false;
  for (const std::string& header : cookies) inHeaders = inHeaders || header.find(*offered) != std::string::npos;
  Check(inHeaders);
  const std::string& user = it->second.user;
  Check(reply["username"] == user && s.logLines == linesBefore + 1 && s.lastLog == "key record sent to user " + user);
  size_t index = user == kUsers[0].name ? 0 : 1;
  Check(reply["kivrovpn"]["client_ip"] == kClientIPs[index] && reply["server"]["address"] == "198.18.0.1");
  auto [record, first] = s.records.try_emplace(user, answer.body);
  Check(record->second == answer.body);
  return user;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

void Advance(State& s, std::chrono::seconds by) {
  s.now += by;
  std::erase_if(s.tokens, [&](const auto& entry) { return entry.second.expires <= s.now; });
  if (s.tokens.size() > kMaxModel) {
    s.now += kTtl;
    s.tokens.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State& s = TheState();
  Advance(s, std::chrono::seconds(data[0] >> 2));
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      (void)Login(s, rest);
      break;
    case 1:
      (void)Keys(s, Lines(rest));
      break;
    default: {
      size_t nul = rest.find('\0');
      std::string_view body = rest.substr(0, nul);
      std::string_view framing = nul == std::string_view::npos ? "session_token=$" : rest.substr(nul + 1);
      std::string token = Login(s, body);
      std::string cookies;
      for (char c : framing) {
        if (c == '$') {
          cookies += token;
        } else {
          cookies += c;
        }
      }
      std::string user = Keys(s, Lines(cookies));
      if (!token.empty()) {
        // Just handed out: the plain cookie must fetch the record of the user who logged in.
        const std::string& name = s.tokens[token].user;
        if (devaccount::CookieValue(Lines(cookies), "session_token") == token) Check(user == name);
        Check(Keys(s, {"session_token=" + token}) == name);
      }
      break;
    }
  }
  return 0;
}
