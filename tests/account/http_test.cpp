// The two requests against an HTTPS server inside the test: what goes on
// the wire, how answers are judged, and which failures count as transport
// failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/udp.h"
#include "test_support.h"

namespace account {
namespace {

using testing_support::TestCerts;
using testing_support::TlsServer;

// What the server saw of the last request. Handlers run on the server's
// threads, so the test reads copies taken under the lock.
struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;

  // Collects the names into a set, so repeated headers and their order on the wire do not matter.
  // The tests compare the whole set for equality, which makes an extra header fail just like a
  // missing one.
  std::set<std::string> HeaderNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : headers) {
      // httplib's own bookkeeping, not sent by the client.
      if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
      names.insert(name);
    }
    return names;
  }
  // The header container may hold one name several times, and equal_range yields every entry. A
  // header sent twice therefore gives two values and fails a comparison with a one-element vector.
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }
};

// Hands a request from the server's thread to the test's thread by copy. Each Record replaces the
// one before, so a test that sends several requests reads Last() after each of them.
class Seen {
 public:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    // Whole values are copied because the request belongs to the server and need not outlive the
    // handler's call.
    last_ = {req.method, req.path, req.body, req.headers};
  }
  // Returns a copy, so the caller can inspect it without holding the lock. Before the first
  // request the record is empty.
  SeenRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;  // guards last_
  SeenRequest last_;
};

// A server that records each request and answers with a fixed status and body.
class Answering : public testing::Test {
 protected:
  // Gives both routes the same answer and starts the server, so a test calls it before its first
  // request. The handler captures status, body and type by value because these parameters are gone
  // by the time a request arrives.
  void Serve(int status, std::string body, std::string type = "application/json") {
    auto handler = [this, status, body, type](const httplib::Request& req, httplib::Response& res) {
      // Recording comes before the answer is filled in. Once the client has its response, Last()
      // already returns the request that led to it.
      seen_.Record(req);
      res.status = status;
      res.set_content(body, type);
    };
    server_.server().Post("/api/login", handler);
    server_.server().Get("/api/vpn/keys", handler);
    // Started after both routes are registered, so no request can arrive before its handler
    // exists.
    server_.Start();
  }

  TlsServer server_;
  Seen seen_;
};

// Credentials and the exact bytes the login request must carry for them.
struct BodyOnWire {
  std::string username, password, body;
};

TEST_F(Answering, LoginSendsOnlyTheJsonBody) {
  Serve(200, R"({"token":"t"})");
  for (const BodyOnWire& c : {BodyOnWire{"", "", R"({"password":"","username":""})"},
                              BodyOnWire{"demo", "a<b&c", R"({"password":"a\u003cb\u0026c","username":"demo"})"}}) {
    auto response = Login(server_.settings(), c.username, c.password);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->Token, "t");
    SeenRequest seen = seen_.Last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/login");
    // Compares bytes, not parsed JSON, so a changed member order or a different escape fails here
    // even if the meaning is the same.
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Values("Content-Type"), std::vector<std::string>{"application/json"});
    // Host, Accept and Content-Length come from curl itself; nothing else.
    EXPECT_EQ(seen.HeaderNames(), (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
  }
}

// Left to itself, curl may announce a large POST with "Expect: 100-continue" and hold the body
// back until the server agrees. A password of 2 MiB makes the body large enough to show that the
// client suppresses this.
TEST_F(Answering, LargeLoginBodyGoesWithoutExpect) {
  Serve(200, "{}");
  std::string password(2 << 20, 'x');
  auto response = Login(server_.settings(), "demo", password);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  SeenRequest seen = seen_.Last();
  // The letter x needs no escape, so the body is the password plus the JSON around an empty one:
  // 2097152 + 33 = 2097185 bytes.
  EXPECT_EQ(seen.body.size(), password.size() + std::string(R"({"password":"","username":"demo"})").size());
  EXPECT_TRUE(seen.Values("Expect").empty());
}

TEST_F(Answering, KeyRequestSendsOnlyTheCookie) {
  Serve(200, "{}");
  struct Case {
    std::string token, cookie;
  };
  // In the third token the semicolon, the quote, CR and LF are dropped, which leaves "a bc"; the
  // remaining blank is why the value is quoted. A CR LF that stayed in would end the header line
  // early.
  for (const Case& c : {Case{"", "session_token="}, Case{"0123abcd", "session_token=0123abcd"},
                        Case{"a b;\"c\r\n", "session_token=\"a bc\""}}) {
    auto keys = fetchVPNKeys(server_.settings(), c.token);
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    SeenRequest seen = seen_.Last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/api/vpn/keys");
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.Values("Cookie"), std::vector<std::string>{c.cookie});
    // With no body there is no Content-Type or Content-Length, unlike the login request.
    EXPECT_EQ(seen.HeaderNames(), (std::set<std::string>{"Accept", "Cookie", "Host"}));
  }
}

// One server answer and what Login must make of it. The name becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct LoginAnswer {
  std::string name;
  int status;
  std::string type, body;
  std::string token, error;  // the record the login window gets
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const LoginAnswer& c, std::ostream* os) { *os << c.name; }

class LoginAnswers : public testing::TestWithParam<LoginAnswer> {};

TEST_P(LoginAnswers, AreResponsesWhateverTheStatus) {
  const LoginAnswer& c = GetParam();
  TlsServer server;
  // Capturing by reference holds because the parameter object outlives the server, which is local
  // to this test.
  server.server().Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    res.set_content(c.body, c.type);
  });
  server.Start();
  auto response = Login(server.settings(), "demo", "demo");
  // A 401 or 502 is still a value. The error branch of the result is kept for failures of the
  // transport, so a refusal has to be read from the record's fields.
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->Token, c.token);
  EXPECT_EQ(response->Error, c.error);
}

// The rows pair statuses with bodies to show that only the body counts: a token under status 500
// is returned, and an HTML page under 502 gives an empty record. When a body carries both token
// and error, both are passed on and the caller has to weigh them.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginAnswers,
    testing::Values(LoginAnswer{"RefusedWithText", 401, "application/json", R"({"error":"invalid credentials"})", "",
                                "invalid credentials"},
                    LoginAnswer{"EmptyTokenAndError", 200, "application/json", R"({"token":"","error":""})", "", ""},
                    LoginAnswer{"ProxyHtmlPage", 502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>",
                                "", ""},
                    LoginAnswer{"CapitalT", 200, "application/json", R"({"Token":"abc"})", "abc", ""},
                    LoginAnswer{"TrailingData", 200, "application/json", "{\"token\":\"a\"} garbage\n", "a", ""},
                    LoginAnswer{"StatusNotConsulted", 500, "application/json", R"({"token":"t"})", "t", ""},
                    LoginAnswer{"ErrorWinsOverStatus", 200, "application/json", R"({"token":"t","error":"locked"})",
                                "t", "locked"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Answering, KeyAnswerIsDecoded) {
  Serve(200, R"({"username":"demo","kivrovpn":{"key":"k","client_ip":"10.9.0.2"},)"
             R"("server":{"address":"198.18.0.1","kivrovpn_port":"51820","openvpn_port":1194}})");
  auto keys = fetchVPNKeys(server_.settings(), "t");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(keys->Username, "demo");
  EXPECT_EQ(keys->KivroVPN.ClientIP, "10.9.0.2");
  EXPECT_EQ(keys->Server.Address, "198.18.0.1");
  // The body has "51820" in quotes, which is not converted, while the unquoted 1194 next to it is
  // taken. One member of the wrong type does not spoil the others.
  EXPECT_EQ(keys->Server.KivroVPNPort, 0) << "a string where an integer belongs leaves 0";
  EXPECT_EQ(keys->Server.OpenVPNPort, 1194);
}

// A caller cannot tell a stale token by has_value(); it has to notice that the fields are empty.
TEST_F(Answering, KeyRefusalIsAnEmptyRecordNotAnError) {
  Serve(401, R"({"error":"unauthorized"})");
  auto keys = fetchVPNKeys(server_.settings(), "stale");
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(keys->Username, "");
  EXPECT_EQ(keys->KivroVPN.ClientIP, "");
  EXPECT_EQ(keys->Server.Address, "");
  EXPECT_EQ(keys->Server.KivroVPNPort, 0);
}

TEST(AccountTransport, OversizedAnswerIsReadUpToTheLimit) {
  // 1 MiB, 1048576 bytes. The first body closes its object at byte 13 and the spaces after it are
  // ignored. The second is 18 + 1048576 + 2 bytes long, so its closing quote and brace lie past
  // the limit, and the token read earlier is dropped with the rest.
  constexpr size_t kLimit = size_t{1} << 20;
  struct Case {
    std::string body, token;
  };
  // A record that ends inside the first MiB is whole; one that ends after it
  // is cut there, as if the answer had ended.
  for (const Case& c : {Case{R"({"token":"t"})" + std::string(3 * kLimit, ' '), "t"},
                        Case{R"({"token":"t","x":")" + std::string(kLimit, 'x') + R"("})", ""}}) {
    TlsServer server;
    server.server().Post("/api/login", [&c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    server.Start();
    auto response = Login(server.settings(), "demo", "demo");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    // Prints the size, not the body, to keep megabytes out of a failure message.
    EXPECT_EQ(response->Token, c.token) << c.body.size();
  }
}

// The header block arrived, then the connection died: an answer with a short
// body, judged like any other body.
TEST(AccountTransport, BodyCutShortIsStillAnAnswer) {
  TlsServer server;
  // Promises 100 bytes and delivers 12. The piece lacks only its closing brace, so the token is
  // there but the object is incomplete.
  auto cut = [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        100, "application/json",
        [](size_t offset, size_t, httplib::DataSink& sink) {
          // The second call comes with offset 12; returning false makes the server give up the
          // response with 88 bytes still owed.
          if (offset > 0) return false;  // gives up after the first piece
          sink.write(R"({"token":"t")", 12);
          return true;
        },
        nullptr);
  };
  server.server().Post("/api/login", cut);
  server.server().Get("/api/vpn/keys", cut);
  server.Start();
  auto response = Login(server.settings(), "demo", "demo");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->Token, "") << "the record is not whole";
  EXPECT_EQ(response->Error, "");
  auto keys = fetchVPNKeys(server.settings(), "t");
  EXPECT_TRUE(keys.has_value());
}

// A port that was free a moment ago: nothing listens there.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage addr{};
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  socklen_t len = base::UdpAddr::V4(INADDR_LOOPBACK, 0).ToSockaddr(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // getsockname takes the buffer's capacity in len and overwrites it with the address size, so it
  // is set anew after bind.
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return base::UdpAddr::FromSockaddr(addr).port;
}

// Runs both requests with the same settings, so a case that times out takes up to two timeouts.
// The message prefix tells which request failed. A failed ASSERT leaves only this helper, not the
// calling test.
void ExpectTransportFailure(const Settings& settings) {
  auto login = Login(settings, "demo", "demo");
  ASSERT_FALSE(login.has_value()) << "token " << login->Token;
  EXPECT_TRUE(login.error().message().starts_with("login request: ")) << login.error().message();
  auto keys = fetchVPNKeys(settings, "token");
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().message().starts_with("key request: ")) << keys.error().message();
}

TEST(AccountTransport, UnreachableServiceFails) { ExpectTransportFailure(testing_support::TestSettings(ClosedPort())); }

TEST(AccountTransport, UntrustedCertificateFails) {
  TlsServer server;
  // The handler would hand out a token, so a client that skipped the certificate check would get a
  // value and fail the test.
  server.server().Post("/api/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"token":"t"})", "application/json");
  });
  server.Start();
  Settings settings = server.settings();
  settings.caFile = TestCerts().otherCaFile;
  ExpectTransportFailure(settings);
  settings.caFile = "";  // the system's roots do not know the test CA either
  ExpectTransportFailure(settings);
  // Starts again from the good settings, so that the trusted CA is back and the host name is the
  // only thing wrong.
  settings = server.settings();
  settings.baseUrl = "https://localhost:" + std::to_string(server.port());  // the certificate names 127.0.0.1 only
  ExpectTransportFailure(settings);
}

TEST(AccountTransport, AddressMustBeHttps) {
  for (std::string base : {"http://127.0.0.1:1", "ftp://127.0.0.1", "not a url", ""}) {
    Settings settings = testing_support::TestSettings(1);
    settings.baseUrl = base;
    EXPECT_FALSE(Login(settings, "demo", "demo").has_value()) << base;
    EXPECT_FALSE(fetchVPNKeys(settings, "t").has_value()) << base;
  }
}

// Accepts connections (the kernel completes the handshake) but never answers.
TEST(AccountTransport, SilentServiceTimesOut) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage addr{};
  socklen_t len = base::UdpAddr::V4(INADDR_LOOPBACK, 0).ToSockaddr(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Nothing calls accept; the backlog of 8 has room for both connections of
  // ExpectTransportFailure. The client connects and then waits in vain for the server's part of
  // the TLS handshake.
  ASSERT_EQ(listen(fd, 8), 0);
  len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Settings settings = testing_support::TestSettings(base::UdpAddr::FromSockaddr(addr).port);
  settings.connectTimeoutMs = 300;
  settings.requestTimeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  ExpectTransportFailure(settings);
  // Two requests at 300 ms each need well under a second. The bound leaves room for a slow
  // machine, yet a client that fell back to the default limits of 10 and 30 seconds would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  close(fd);
}

// TLS completes, the request is read, the answer never comes.
TEST(AccountTransport, StalledAnswerTimesOut) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  // Declared after the mutex, the condition variable and the flag, so it is destroyed before them;
  // its handlers refer to all three.
  TlsServer server;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Waits longer than the 10 seconds checked below, so a client that sat out the stall would
    // fail. The predicate also covers a release that was set before the wait began.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content("{}", "application/json");
  };
  server.server().Post("/api/login", stall);
  server.server().Get("/api/vpn/keys", stall);
  server.Start();
  Settings settings = server.settings();
  settings.requestTimeoutMs = 300;
  auto start = std::chrono::steady_clock::now();
  ExpectTransportFailure(settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  {
    // Set under the lock so that the change cannot fall between a handler's check of the flag and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// The address and the CA file must equal the values the build passes in as macros; the timeouts
// are in milliseconds, 10 s to connect and 30 s for a request.
TEST(AccountSettings, DefaultsAreTheBuildSettings) {
  Settings s = DefaultSettings();
  EXPECT_EQ(s.baseUrl, KIVRO_TEST_ACCOUNT_URL);
  EXPECT_EQ(s.caFile, KIVRO_TEST_ACCOUNT_CA_FILE);
  EXPECT_EQ(s.connectTimeoutMs, 10'000);
  EXPECT_EQ(s.requestTimeoutMs, 30'000);
}

}  // namespace
}  // namespace account
