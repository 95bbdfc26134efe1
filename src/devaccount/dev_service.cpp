#include "devaccount/dev_service.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "devaccount/connection_guard.h"

namespace devaccount {
namespace {

using base::Clock;
using nlohmann::json;

// httplib's cap sits well above the login body's limit (accounts.cpp) so
// that a body slightly over it is read in full and answered, not cut off
// mid-upload.
constexpr size_t kMaxPayload = 1024 * 1024;

void Reply(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

struct Service::Impl {
  Options options;
  std::unique_ptr<Accounts> accounts;
  // Declared before the server: it outlives every connection the server ends.
  std::shared_ptr<ConnectionGuard> guard = std::make_shared<ConnectionGuard>();
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;

  ~Impl() {
    if (listener.joinable()) {
      server->stop();
      listener.join();
    }
  }

  void HandleLogin(const httplib::Request& req, httplib::Response& res) { Reply(res, accounts->Login(req.body)); }

  void HandleKeys(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> cookies;
    size_t headers = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < headers; ++i) cookies.push_back(req.get_header_value("Cookie", i));
    Reply(res, accounts->Keys(cookies));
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
  auto accounts = Accounts::Create(options);
  if (!accounts) return base::Fail(accounts.error());
  // A client that hangs up mid-answer must not end the process: TLS writes
  // go through write(2), which raises SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->accounts = std::move(*accounts);
  const Options& opt = impl->options;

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

}  // namespace devaccount
