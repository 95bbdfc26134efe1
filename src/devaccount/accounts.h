// The account service without its transport: the users with their key
// records, the sessions that login tokens open, and the two requests, as
// bytes in and status plus JSON out. Service (dev_service.h) serves it over
// HTTPS; the fuzz target drives it directly.
//
// Threads: any. The user table is read-only after Create; the session table
// is guarded by its mutex. Passwords and tokens are never logged; the table
// keeps token digests, not tokens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace devaccount {

struct User {
  std::string name;
  std::string password;
};

// What the accounts are built from; the service's Options add the listener.
struct AccountOptions {
  std::vector<User> users{{"demo", "demo"}};
  std::string serverAddress = "127.0.0.1";  // the VPN server handed out in key records
  int64_t kivrovpnPort = 51820;
  std::string clientIP = "10.9.0.2";  // the first user's tunnel address; later users count up
  std::chrono::seconds tokenTtl{3600};
  size_t maxSessions = 4096;  // the oldest session goes when the table is full
  // Test seam: the clock that ages sessions.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Test seam: where the log lines go.
  std::function<void(std::string_view)> log = [](std::string_view line) { base::Log(line); };
};

// A request's answer: an HTTP status and a JSON body.
struct Answer {
  int status = 0;
  std::string body;
};

class Accounts {
 public:
  // Refuses an empty user list, a name listed twice, a bad first client
  // address and a session table that holds nothing.
  [[nodiscard]] static base::Result<std::unique_ptr<Accounts>> Create(AccountOptions options);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // POST /api/login: {"username","password"} -> {"token","username"}.
  Answer Login(std::string_view body);
  // GET /api/vpn/keys: the values of the request's Cookie headers, in order;
  // the first cookie called session_token is the token.
  Answer Keys(std::span<const std::string> cookieHeaders);

  // Sessions held, expired ones included until they are swept.
  size_t CountSessions() const;

 private:
  using Clock = base::Clock;
  using Digest = std::array<uint8_t, 32>;
  struct Account {
    std::string name;
    Digest passwordDigest;
    std::string keys;  // the key record's JSON text, built once
  };
  struct Session {
    std::string username;
    Clock::time_point expires;
  };

  explicit Accounts(AccountOptions options);
  const Account* FindAccount(std::string_view name) const;
  void AddSessionLocked(const Digest& token, std::string username, Clock::time_point now);

  AccountOptions options_;
  std::vector<Account> accounts_;       // read-only after Create
  Digest unknownUserDigest_{};          // compared against when the name is unknown, so both paths cost the same
  mutable std::mutex mu_;               // guards sessions_
  std::map<Digest, Session> sessions_;  // keyed by the token's digest, so lookups reveal nothing by timing
};

// The value of the first cookie called name in these Cookie header values,
// unquoted.
std::optional<std::string> CookieValue(std::span<const std::string> cookieHeaders, std::string_view name);

// The IPv4 address n after first.
base::Result<std::string> NthAddress(std::string_view first, uint32_t n);

}  // namespace devaccount
