// Any bytes as requests to the development account service, without its
// HTTPS front. The first byte picks what the rest is (bits 0..1) and a clock
// step of 1..64 seconds (bits 2..7):
//   0  a login body
//   1  Cookie header values, one per line
//   2  a login body, then after a NUL byte Cookie header values, one per
//      line, in which each '$' stands for the token that login handed out
//      (nothing when it was refused); without a NUL: "session_token=$"
//   3  login bodies, one per line (the first six), the clock moving one
//      step before each
// One Accounts serves the whole run. Each input starts at the same time with
// an empty session table and leaves it empty (its tokens expire and are
// offered once more), so an input replays alone, and libFuzzer's leak check,
// which runs whenever an input allocates more than it frees, stays idle.
// A model of the session table judges every answer:
// - every body is a JSON object: {"error": string} unless the status is 200;
// - the status is 200, 400 or 401;
// - a login answers 200 exactly when the body is an object whose "username"
//   and "password" are strings equal to a configured user's, and its token is
//   64 lower-case hex digits that then fetch exactly that user's key record;
// - keys answer 200 exactly when the offered token was handed out, is still
//   held and has not expired, with the record of the user it was handed to;
// - the table holds what the model holds, never more than maxSessions: when
//   full, expired sessions go first, then the oldest;
// - the log names what happened and nothing else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "devaccount/accounts.h"

namespace {

using base::Clock;
using nlohmann::json;

constexpr size_t kMaxSessions = 4;
constexpr std::chrono::seconds kTtl{60};
constexpr size_t kMaxLoginBody = 64 * 1024;  // the service's limit

const std::vector<devaccount::User> kUsers = {{"demo", "demo"}, {"alice", "p<&>ss:word"}};
const std::vector<std::string> kClientIPs = {"10.9.0.2", "10.9.0.3"};

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Session {
  std::string user;
  Clock::time_point expires;
};

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

struct State {
  Clock::time_point now = kStart;
  std::string lastLog;
  size_t logLines = 0;
  std::unique_ptr<devaccount::Accounts> accounts;
  std::map<std::string, Session> table;        // the model: what the session table holds, by token
  std::vector<std::string> handedOut;          // tokens of this input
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
  Check(IsToken(token) && !s.table.contains(token));
  // The table's rule: when full, expired sessions go, then the oldest.
  if (s.table.size() >= kMaxSessions) {
    std::erase_if(s.table, [&](const auto& entry) { return entry.second.expires <= s.now; });
  }
  if (s.table.size() >= kMaxSessions) {
    auto oldest = std::min_element(s.table.begin(), s.table.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    s.table.erase(oldest);
  }
  s.table[token] = Session{name, s.now + kTtl};
  s.handedOut.push_back(token);
  Check(s.accounts->CountSessions() == s.table.size());
  return token;
}

// Asks for the key record with these Cookie headers and checks the answer;
// the user it belongs to, or "" when refused.
std::string Keys(State& s, const std::vector<std::string>& cookies) {
  size_t linesBefore = s.logLines;
  devaccount::Answer answer = s.accounts->Keys(cookies);
  // The token looked up; an expired one leaves the table.
  std::optional<std::string> offered = devaccount::CookieValue(cookies, "session_token");
  const Session* live = nullptr;
  if (offered) {
    auto it = s.table.find(*offered);
    if (it != s.table.end() && it->second.expires <= s.now) s.table.erase(it);
    if (it = s.table.find(*offered); it != s.table.end()) live = &it->second;
  }
  Check(s.accounts->CountSessions() == s.table.size());
  if (live == nullptr) {
    Check(answer.status == 401 && answer.body == R"({"error":"unauthorized"})" && s.logLines == linesBefore);
    return "";
  }
  Check(answer.status == 200);
  bool inHeaders = false;
  for (const std::string& header : cookies) inHeaders = inHeaders || header.find(*offered) != std::string::npos;
  Check(inHeaders);
  const std::string& user = live->user;
  Check(s.logLines == linesBefore + 1 && s.lastLog == "key record sent to user " + user);
  // Each user's record is judged once, then must stay byte for byte the same.
  auto [record, first] = s.records.try_emplace(user, answer.body);
  if (first) {
    json reply = CheckedBody(answer);
    size_t index = user == kUsers[0].name ? 0 : 1;
    Check(reply["username"] == user && reply["kivrovpn"]["client_ip"] == kClientIPs[index] &&
          reply["server"]["address"] == "198.18.0.1");
  }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State& s = TheState();
  const std::chrono::seconds step((data[0] >> 2) + 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      (void)Login(s, rest);
      break;
    case 1:
      (void)Keys(s, Lines(rest));
      break;
    case 2: {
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
      (void)Keys(s, Lines(cookies));
      break;
    }
    default: {
      // Enough to fill the table and push out its oldest; more only slows
      // the run down.
      const auto bodies = Lines(rest);
      for (size_t i = 0; i < bodies.size() && i < kMaxSessions + 2; ++i) {
        s.now += step;
        (void)Login(s, bodies[i]);
      }
      break;
    }
  }
  // Every token of this input fetches its user's record while the model
  // holds it, and none does once expired; that also empties the table.
  for (const std::string& token : s.handedOut) {
    auto it = s.table.find(token);
    bool held = it != s.table.end() && it->second.expires > s.now;
    std::string user = Keys(s, {"session_token=" + token});
    Check(held ? !user.empty() : user.empty());
  }
  s.now += kTtl;
  for (const std::string& token : s.handedOut) Check(Keys(s, {"session_token=" + token}).empty());
  Check(s.table.empty() && s.accounts->CountSessions() == 0);
  s.handedOut.clear();
  s.now = kStart;
  return 0;
}
