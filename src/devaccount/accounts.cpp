/*
 * Checks logins against a user table and hands a logged-in user a key record prepared in advance.
 * Create builds the table; after that, Login turns a name and password into a random token, and
 * Keys turns the token from a cookie back into that user's record. The two meet in sessions_,
 * which maps a token's SHA-256 digest to a user name and an expiry and is used under mu_. Refusals
 * are answers too, with a status and a JSON error text.
 */
#include "devaccount/accounts.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/byte_order.h"
#include "base/random.h"

namespace devaccount {
namespace {

using Digest = std::array<uint8_t, 32>;
using nlohmann::json;

// Login bodies are two short strings; anything larger is refused before it
// is parsed.
constexpr size_t kMaxLoginBody = 64 * 1024;

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would make dump throw.
Answer Reply(int status, const json& body) {
  return Answer{status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Answer ReplyError(int status, std::string_view text) { return Reply(status, json{{"error", text}}); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Walks the headers in order and returns at the first match. From a=1; session_token="x=y" the
// name session_token gives x=y: the pair is split at its first equals sign only, and one pair of
// surrounding quotes is dropped. A pair without an equals sign is skipped.
std::optional<std::string> CookieValue(std::span<const std::string> cookieHeaders, std::string_view name) {
  for (const std::string& header : cookieHeaders) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      // Moves on before the checks below, so that their continue goes to the next pair and not
      // round the same one again.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

base::Result<std::string> NthAddress(std::string_view first, uint32_t n) {
  uint8_t addr[4] = {};  // network order, as inet_pton writes an in_addr
  if (inet_pton(AF_INET, std::string(first).c_str(), addr) != 1) return base::Fail("not an IPv4 address");
  base::PutU32(addr, base::GetU32(addr) + n);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, addr, text, sizeof text);
  return std::string(text);
}

Accounts::Accounts(AccountOptions options) : options_(std::move(options)) {}

base::Result<std::unique_ptr<Accounts>> Accounts::Create(AccountOptions options) {
  if (options.users.empty()) return base::Fail("no users");
  if (options.maxSessions == 0) return base::Fail("session table must hold at least one session");
  std::unique_ptr<Accounts> self(new Accounts(std::move(options)));
  const AccountOptions& opt = self->options_;
  for (size_t i = 0; i < opt.users.size(); ++i) {
    const User& u = opt.users[i];
    // Searches only the accounts built so far, so it is the second entry of a name that is
    // refused.
    if (self->FindAccount(u.name) != nullptr) return base::Fail("user listed twice: " + u.name);
    // A user's place in the list decides the address: with the default clientIP the third user, i
    // = 2, gets 10.9.0.4. Reordering the list changes the addresses.
    auto ip = NthAddress(opt.clientIP, static_cast<uint32_t>(i));
    if (!ip) return base::Fail(base::Wrap("client address", ip.error()));
    std::array<uint8_t, 32> key{};
    if (auto s = base::FillRandom(key); !s) return base::Fail(s.error());
    // This service runs no WireGuard or OpenVPN: those members stay empty.
    nlohmann::ordered_json keys = {
        {"username", u.name},
        {"wireguard", {{"private_key", ""}, {"public_key", ""}, {"client_ip", ""}}},
        {"kivrovpn", {{"key", Hex(key)}, {"client_ip", *ip}}},
        {"server",
         {{"address", opt.serverAddress},
          {"wireguard_port", 0},
          {"openvpn_port", 0},
          {"kivrovpn_port", opt.kivrovpnPort}}},
    };
    self->accounts_.push_back(
        {u.name, Sha256(u.password), keys.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  // The hex text of these random bytes is kept nowhere, only its digest, so no password is known
  // that matches it. Login refuses an unknown name even if the digests were equal.
  std::array<uint8_t, 32> filler{};
  if (auto s = base::FillRandom(filler); !s) return base::Fail(s.error());
  self->unknownUserDigest_ = Sha256(Hex(filler));
  return self;
}

const Accounts::Account* Accounts::FindAccount(std::string_view name) const {
  for (const Account& a : accounts_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The caller holds mu_. Expired sessions are swept only when the table is full; if that frees
// nothing, the one that expires first goes. As one tokenTtl applies to all sessions, that is the
// oldest login. With maxSessions 4096 and 4096 live sessions, one is dropped and the new one
// brings the count back to 4096.
void Accounts::AddSessionLocked(const Digest& token, std::string username, Clock::time_point now) {
  if (sessions_.size() >= options_.maxSessions) {
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
  }
  if (sessions_.size() >= options_.maxSessions && !sessions_.empty()) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.expires < oldest->second.expires) oldest = it;
    }
    sessions_.erase(oldest);
  }
  sessions_[token] = Session{std::move(username), now + options_.tokenTtl};
}

// A malformed body gets 400. An unknown name and a wrong password get the same 401 text, so the
// reply does not tell which names exist.
Answer Accounts::Login(std::string_view text) {
  if (text.size() > kMaxLoginBody) return ReplyError(400, "request body too large");
  // The last argument turns exceptions off: text that is not JSON comes back as a discarded value,
  // tested on the next line.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ReplyError(400, "request body must be a JSON object");
  auto user = body.find("username");
  auto pass = body.find("password");
  if (user == body.end() || pass == body.end() || !user->is_string() || !pass->is_string()) {
    return ReplyError(400, "username and password must be strings");
  }
  const std::string& name = user->get_ref<const std::string&>();
  const Account* account = FindAccount(name);
  Digest given = Sha256(pass->get_ref<const std::string&>());
  const Digest& want = account ? account->passwordDigest : unknownUserDigest_;
  // CRYPTO_memcmp takes the same time wherever the digests differ, so timing does not show how
  // many leading bytes agree.
  bool match = CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
  OPENSSL_cleanse(given.data(), given.size());
  if (account == nullptr || !match) {
    // No name here: a password typed into the name field would end up in the log.
    options_.log("login refused");
    return ReplyError(401, "invalid credentials");
  }

  std::array<uint8_t, 32> raw{};
  if (!base::FillRandom(raw)) return ReplyError(500, "no random source");
  // 32 random bytes become 64 hex digits, which need no escaping in JSON or in a cookie.
  std::string token = Hex(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  {
    std::lock_guard lock(mu_);
    AddSessionLocked(Sha256(token), account->name, options_.now());
  }
  options_.log(fmt::format("login ok for user {}", base::EscapeControl(account->name)));
  Answer answer = Reply(200, json{{"token", token}, {"username", account->name}});
  OPENSSL_cleanse(token.data(), token.size());
  return answer;
}

Answer Accounts::Keys(std::span<const std::string> cookieHeaders) {
  std::optional<std::string> token = CookieValue(cookieHeaders, "session_token");
  if (!token) return ReplyError(401, "unauthorized");
  Digest digest = Sha256(*token);
  OPENSSL_cleanse(token->data(), token->size());
  std::string username;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(digest);
    // A session ends at the very instant of its expiry: with a tokenTtl of 3600 seconds it is
    // refused from second 3600 on. Erasing it here spares waiting for the sweep, which runs only
    // when the table is full.
    if (it != sessions_.end() && it->second.expires <= options_.now()) {
      sessions_.erase(it);
      it = sessions_.end();
    }
    // Copied while the lock is held, because a login on another thread may evict this entry as
    // soon as it is released. The account itself can be read without the lock.
    if (it != sessions_.end()) username = it->second.username;
  }
  const Account* account = username.empty() ? nullptr : FindAccount(username);
  if (account == nullptr) return ReplyError(401, "unauthorized");
  options_.log(fmt::format("key record sent to user {}", base::EscapeControl(account->name)));
  return Answer{200, account->keys};
}

size_t Accounts::CountSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace devaccount
