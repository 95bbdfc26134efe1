#include "devaccount/dev_service.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "devaccount/connection_guard.h"

namespace devaccount {
namespace {

using Clock = std::chrono::steady_clock;
using Digest = std::array<uint8_t, 32>;
using nlohmann::json;

// Login bodies are two short strings; anything larger is refused before it
// is parsed. httplib's own cap sits well above it so that a body slightly
// over the limit is read in full and answered, not cut off mid-upload.
constexpr size_t kMaxLoginBody = 64 * 1024;
constexpr size_t kMaxPayload = 1024 * 1024;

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

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view text) {
  Reply(res, status, json{{"error", text}});
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the first cookie called name, unquoted.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  size_t headers = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < headers; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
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
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(first).c_str(), &addr) != 1) return base::Fail("not an IPv4 address");
  addr.s_addr = htonl(ntohl(addr.s_addr) + n);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return std::string(text);
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s, T min, T max) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

struct Service::Impl {
  struct Account {
    std::string name;
    Digest passwordDigest;
    std::string keys;  // the key record's JSON text, built once at start
  };
  struct Session {
    std::string username;
    Clock::time_point expires;
  };

  Options options;
  std::vector<Account> accounts;  // read-only once serving
  Digest unknownUserDigest{};     // compared against when the name is unknown, so both paths cost the same
  // Declared before the server: it outlives every connection the server ends.
  std::shared_ptr<ConnectionGuard> guard = std::make_shared<ConnectionGuard>();
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;

  std::mutex mu;                       // guards sessions
  std::map<Digest, Session> sessions;  // keyed by the token's digest, so lookups reveal nothing by timing

  ~Impl() {
    if (listener.joinable()) {
      server->stop();
      listener.join();
    }
  }

  const Account* FindAccount(std::string_view name) const {
    for (const Account& a : accounts) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  void AddSessionLocked(const Digest& token, std::string username, Clock::time_point now) {
    if (sessions.size() >= options.maxSessions) {
      std::erase_if(sessions, [&](const auto& entry) { return entry.second.expires <= now; });
    }
    if (sessions.size() >= options.maxSessions && !sessions.empty()) {
      auto oldest = sessions.begin();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.expires < oldest->second.expires) oldest = it;
      }
      sessions.erase(oldest);
    }
    sessions[token] = Session{std::move(username), now + options.tokenTtl};
  }

  void HandleLogin(const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > kMaxLoginBody) return ReplyError(res, 400, "request body too large");
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return ReplyError(res, 400, "request body must be a JSON object");
    auto user = body.find("username");
    auto pass = body.find("password");
    if (user == body.end() || pass == body.end() || !user->is_string() || !pass->is_string()) {
      return ReplyError(res, 400, "username and password must be strings");
    }
    const std::string& name = user->get_ref<const std::string&>();
    const Account* account = FindAccount(name);
    Digest given = Sha256(pass->get_ref<const std::string&>());
    const Digest& want = account ? account->passwordDigest : unknownUserDigest;
    bool match = CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
    OPENSSL_cleanse(given.data(), given.size());
    if (account == nullptr || !match) {
      // No name here: a password typed into the name field would end up in the log.
      base::Log("login refused");
      return ReplyError(res, 401, "invalid credentials");
    }

    std::array<uint8_t, 32> raw{};
    if (!base::FillRandom(raw)) return ReplyError(res, 500, "no random source");
    std::string token = Hex(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    {
      std::lock_guard lock(mu);
      AddSessionLocked(Sha256(token), account->name, options.now());
    }
    base::Logf("login ok for user {}", base::EscapeControl(account->name));
    Reply(res, 200, json{{"token", token}, {"username", account->name}});
    OPENSSL_cleanse(token.data(), token.size());
  }

  void HandleKeys(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> token = CookieValue(req, "session_token");
    if (!token) return ReplyError(res, 401, "unauthorized");
    Digest digest = Sha256(*token);
    OPENSSL_cleanse(token->data(), token->size());
    std::string username;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(digest);
      if (it != sessions.end() && it->second.expires <= options.now()) {
        sessions.erase(it);
        it = sessions.end();
      }
      if (it != sessions.end()) username = it->second.username;
    }
    const Account* account = username.empty() ? nullptr : FindAccount(username);
    if (account == nullptr) return ReplyError(res, 401, "unauthorized");
    base::Logf("key record sent to user {}", base::EscapeControl(account->name));
    res.status = 200;
    res.set_content(account->keys, "application/json");
  }
};

namespace {

// A connection's place in the guard, kept with its TLS session so that it
// goes when the library frees the session.
struct Ticket {
  std::shared_ptr<ConnectionGuard> guard;
  uint64_t id;
};

void FreeTicket(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* ticket = static_cast<Ticket*>(ptr);
  if (ticket == nullptr) return;
  ticket->guard->Remove(ticket->id);
  delete ticket;
}

int TicketIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTicket);
  return index;
}

int ServiceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Ticket* TicketOf(const httplib::Request& req) {
  return req.ssl == nullptr ? nullptr : static_cast<Ticket*>(SSL_get_ex_data(req.ssl, TicketIndex()));
}

// The first event of a connection's TLS handshake, before anything is read:
// the earliest moment the socket is known, so the deadline covers a slow
// handshake too.
void OnTlsEvent(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* session = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(session, TicketIndex()) != nullptr) return;  // already watched
  auto* impl = static_cast<Service::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServiceIndex()));
  if (impl == nullptr) return;
  uint64_t id = impl->guard->Register(SSL_get_fd(ssl), Clock::now() + impl->options.headerTimeout);
  if (id == 0) return;
  if (SSL_set_ex_data(session, TicketIndex(), new Ticket{impl->guard, id}) != 1) impl->guard->Remove(id);
}

// cpp-httplib's task queue over the growing pool.
class PoolQueue : public httplib::TaskQueue {
 public:
  PoolQueue(size_t maxThreads, std::function<void()> onFull) : pool_(maxThreads, std::move(onFull)) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  GrowingPool pool_;
};

}  // namespace

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

int Service::port() const { return impl_->port; }

std::string Service::baseUrl() const {
  const std::string& host = impl_->options.listenHost;
  bool v6 = host.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

base::Result<std::unique_ptr<Service>> Service::Start(Options options) {
  if (options.users.empty()) return base::Fail("no users");
  if (options.maxSessions == 0) return base::Fail("session table must hold at least one session");
  // A client that hangs up mid-answer must not end the process: TLS writes
  // go through write(2), which raises SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const Options& opt = impl->options;
  for (size_t i = 0; i < opt.users.size(); ++i) {
    const User& u = opt.users[i];
    if (impl->FindAccount(u.name) != nullptr) return base::Fail("user listed twice: " + u.name);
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
    impl->accounts.push_back(
        {u.name, Sha256(u.password), keys.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
  }
  std::array<uint8_t, 32> filler{};
  if (auto s = base::FillRandom(filler); !s) return base::Fail(s.error());
  impl->unknownUserDigest = Sha256(Hex(filler));

  impl->server = std::make_unique<httplib::SSLServer>(opt.certFile.c_str(), opt.keyFile.c_str());
  httplib::SSLServer& server = *impl->server;
  if (!server.is_valid()) return base::Fail("cannot load the certificate or the key");
  // httplib's default also sets SO_REUSEPORT, which would let a second
  // instance share the port silently; an address in use must be an error.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxPayload);
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(5);
  Impl* self = impl.get();
  // Slow senders: a deadline per request and a pool that grows, then cuts
  // the connection that has waited longest (see connection_guard.h).
  SSL_CTX_set_ex_data(server.ssl_context(), ServiceIndex(), self);
  SSL_CTX_set_info_callback(server.ssl_context(), OnTlsEvent);
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response&) {
    if (auto* ticket = TicketOf(req)) {
      ticket->guard->SetDeadline(ticket->id, Clock::now() + self->options.bodyTimeout, false);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler([self](const httplib::Request& req, httplib::Response&) {
    if (auto* ticket = TicketOf(req)) {
      ticket->guard->SetDeadline(ticket->id, Clock::now() + self->options.headerTimeout, true);
    }
  });
  server.new_task_queue = [self] {
    std::weak_ptr<ConnectionGuard> guard = self->guard;
    return new PoolQueue(self->options.maxWorkers, [guard] {
      if (auto g = guard.lock()) g->CutOldest();
    });
  };
  server.Post("/api/login",
              [self](const httplib::Request& req, httplib::Response& res) { self->HandleLogin(req, res); });
  server.Get("/api/vpn/keys",
             [self](const httplib::Request& req, httplib::Response& res) { self->HandleKeys(req, res); });
  // Every refusal carries a JSON error, including the ones httplib makes itself.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) return ReplyError(res, 400, "request body too large");
    if (!res.body.empty()) return;
    ReplyError(res, res.status, res.status == 404 ? "not found" : "bad request");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    ReplyError(res, 500, "internal error");
  });

  if (opt.listenPort == 0) {
    impl->port = server.bind_to_any_port(opt.listenHost);
    if (impl->port < 0) return base::Fail("cannot listen on " + opt.listenHost);
  } else {
    if (!server.bind_to_port(opt.listenHost, opt.listenPort)) {
      return base::Fail("cannot listen on " + opt.listenHost + ":" + std::to_string(opt.listenPort));
    }
    impl->port = opt.listenPort;
  }
  impl->listener = std::thread([&server] { server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it before handing out
  // a service whose destructor relies on stop().
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server.is_running()) {
    // The loop never started (or ended at once): nothing is left to stop.
    impl->listener.join();
    return base::Fail("the listener did not start");
  }
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

std::string Usage(std::string_view program) {
  return std::string("usage: ") + std::string(program) +
         " --cert FILE --key FILE [options]\n"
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
         "  --help                 this text\n";
}

base::Result<Flags> ParseFlags(std::span<const std::string_view> args) {
  Flags flags;
  Options& opt = flags.options;
  bool usersGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      flags.help = true;
      return flags;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    static constexpr std::string_view kKnown[] = {"--cert",           "--key",           "--listen",    "--user",
                                                  "--server-address", "--kivrovpn-port", "--client-ip", "--token-ttl"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      return base::Fail("unknown flag: " + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Fail("flag needs a value: " + std::string(name));
      value = args[++i];
    }
    std::string_view v = *value;
    if (name == "--cert") {
      opt.certFile = v;
    } else if (name == "--key") {
      opt.keyFile = v;
    } else if (name == "--listen") {
      size_t colon = v.rfind(':');
      if (colon == std::string_view::npos) return base::Fail("--listen wants ADDR:PORT");
      std::string_view host = v.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto port = ParseNumber<int>(v.substr(colon + 1), 0, 65535);
      if (host.empty() || !port) return base::Fail("--listen wants ADDR:PORT");
      opt.listenHost = host;
      opt.listenPort = *port;
    } else if (name == "--user") {
      size_t colon = v.find(':');
      if (colon == 0 || colon == std::string_view::npos) return base::Fail("--user wants NAME:PASSWORD");
      if (!usersGiven) opt.users.clear();
      usersGiven = true;
      opt.users.push_back({std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))});
    } else if (name == "--server-address") {
      if (v.empty()) return base::Fail("--server-address wants an address");
      opt.serverAddress = v;
    } else if (name == "--kivrovpn-port") {
      auto port = ParseNumber<int64_t>(v, 1, 65535);
      if (!port) return base::Fail("--kivrovpn-port wants a port number");
      opt.kivrovpnPort = *port;
    } else if (name == "--client-ip") {
      if (!NthAddress(v, 0)) return base::Fail("--client-ip wants an IPv4 address");
      opt.clientIP = v;
    } else if (name == "--token-ttl") {
      auto secs = ParseNumber<int64_t>(v, 1, int64_t{10} * 365 * 24 * 3600);
      if (!secs) return base::Fail("--token-ttl wants a number of seconds");
      opt.tokenTtl = std::chrono::seconds(*secs);
    }
  }
  if (opt.certFile.empty() || opt.keyFile.empty()) return base::Fail("--cert and --key are required");
  return flags;
}

}  // namespace devaccount
