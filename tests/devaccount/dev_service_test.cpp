// The development account service, started in-process, driven by the real
// client and, for malformed requests, by a raw HTTPS client.
#include "devaccount/dev_service.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "account/test_support.h"
#include "base/log.h"
#include "base/udp.h"

namespace devaccount {
namespace {

using account::testing_support::TestCerts;

// Runs a real service on a loopback port and talks to it over HTTPS. Each test starts with a fresh
// service; those that need other options stop it and start their own.
class DevService : public testing::Test {
 protected:
  Options BaseOptions() {
    Options o;
    // Port 0 lets the system choose a free port, which the service reports once it runs.
    o.listenPort = 0;
    o.certFile = TestCerts().certFile;
    o.keyFile = TestCerts().keyFile;
    // The second password holds characters that encoders may escape, so logging in with it shows
    // that it survives the trip unchanged.
    o.users = {{"demo", "demo"}, {"alice", "p<&>ss:word"}};
    o.serverAddress = "198.18.0.1";
    o.kivrovpnPort = 40000;
    o.clientIP = "10.9.0.2";
    o.tokenTtl = std::chrono::seconds(60);
    // Called by the service while the test thread moves the clock, hence the atomic offset.
    o.now = [this] { return start_ + std::chrono::seconds(clockSeconds_.load()); };
    return o;
  }

  void StartService(Options options) {
    auto service = Service::Start(std::move(options));
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    // The port can differ on every start, so the client settings must be rebuilt each time or they
    // would point at the old service.
    settings_ = account::testing_support::TestSettings(service_->port());
  }
  void SetUp() override { StartService(BaseOptions()); }

  std::string LoginToken(std::string_view user, std::string_view password) {
    // No result means the exchange itself failed. A refusal is a result with Error set, which the
    // check further down catches.
    auto response = account::Login(settings_, user, password);
    if (!response) {
      ADD_FAILURE() << response.error().message();
      return "";
    }
    EXPECT_EQ(response->Error, "");
    return response->Token;
  }

  // A raw client for requests the real one never makes.
  httplib::Result Raw(const std::string& method, const std::string& path, const std::string& body) {
    httplib::SSLClient client("127.0.0.1", service_->port());
    client.set_ca_cert_path(TestCerts().caFile.c_str());
    // Verification stays on, with the test authority as the trusted root, so these requests also
    // need a valid certificate.
    client.enable_server_certificate_verification(true);
    // Anything but POST goes out as a GET, and the body is then dropped.
    if (method == "POST") return client.Post(path.c_str(), body, "application/json");
    return client.Get(path.c_str());
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> clockSeconds_{0};
  // Declared after the clock members, so it is destroyed before them and its clock callback never
  // reads a dead member.
  std::unique_ptr<Service> service_;
  account::Settings settings_;
};

TEST_F(DevService, GoodLoginThenKeyRecord) {
  auto response = account::Login(settings_, "demo", "demo");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  const account::LoginResponse& login = *response;
  // regex_match must cover the whole string, so this demands exactly 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(login.Token, std::regex("[0-9a-f]{64}"))) << login.Token;
  EXPECT_EQ(login.Username, "demo");
  EXPECT_EQ(login.Error, "");

  auto keys = account::fetchVPNKeys(settings_, login.Token);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(keys->Username, "demo");
  EXPECT_EQ(keys->KivroVPN.ClientIP, "10.9.0.2");
  EXPECT_FALSE(keys->KivroVPN.Key.empty());
  EXPECT_EQ(keys->Server.Address, "198.18.0.1");
  EXPECT_EQ(keys->Server.KivroVPNPort, 40000);

  // Each user has a tunnel address of their own; each login a new token.
  std::string aliceToken = LoginToken("alice", "p<&>ss:word");
  EXPECT_NE(aliceToken, login.Token);
  auto aliceKeys = account::fetchVPNKeys(settings_, aliceToken);
  ASSERT_TRUE(aliceKeys.has_value());
  EXPECT_EQ(aliceKeys->Username, "alice");
  EXPECT_EQ(aliceKeys->KivroVPN.ClientIP, "10.9.0.3");
}

TEST_F(DevService, BadCredentialsAreRefused) {
  struct Case {
    std::string user, password;
  };
  // Covers wrong, empty and differently cased input. An unknown name gets the same text as a wrong
  // password, so the answer does not tell which of the two was wrong.
  for (const Case& c : {Case{"demo", "wrong"}, Case{"demo", "Demo"}, Case{"demo", ""}, Case{"nobody", "demo"},
                        Case{"", ""}, Case{"Demo", "demo"}, Case{"alice", "demo"}}) {
    // The client reports a refusal as a normal response with Error set, so the HTTP status has to
    // be checked through the raw client below.
    auto response = account::Login(settings_, c.user, c.password);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->Error, "invalid credentials") << c.user << ":" << c.password;
    EXPECT_EQ(response->Token, "");
    auto raw = Raw("POST", "/api/login", account::LoginBody(c.user, c.password));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 401) << c.user << ":" << c.password;
  }
}

TEST_F(DevService, KeysWithoutAValidSessionAreRefused) {
  // No token, one of the wrong shape, and one of the right length that belongs to no session.
  for (const std::string& token : std::vector<std::string>{"", "bogus", std::string(64, '0')}) {
    auto keys = account::fetchVPNKeys(settings_, token);
    // For the client a refusal is not an error: it returns a record whose fields are empty. The
    // raw request below, sent without a cookie, pins the status and the body.
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    EXPECT_EQ(keys->Username, "");
    EXPECT_EQ(keys->Server.Address, "");
  }
  auto res = Raw("GET", "/api/vpn/keys", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"error", "unauthorized"}}));
}

TEST_F(DevService, BadInputGetsAJsonError) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  // Valid JSON except for its size: the password alone fills 64 KiB, so the whole body is over the
  // limit. Within the limit it would be a wrong password and get 401, so a 400 shows that size is
  // judged first.
  std::string tooLarge = R"({"username":"demo","password":")" + std::string(64 * 1024, 'x') + "\"}";
  // The 400 cases cover text that is not an object, missing members, wrong types, broken UTF-8 and
  // size. A known path with the wrong method is answered like an unknown path, with 404.
  for (const Case& c : {
           Case{"POST", "/api/login", "not json", 400},
           Case{"POST", "/api/login", "", 400},
           Case{"POST", "/api/login", R"([{"username":"demo","password":"demo"}])", 400},
           Case{"POST", "/api/login", R"({"username":"demo"})", 400},
           Case{"POST", "/api/login", R"({"password":"demo"})", 400},
           Case{"POST", "/api/login", R"({"username":1,"password":"demo"})", 400},
           Case{"POST", "/api/login", R"({"username":"demo","password":null})", 400},
           Case{"POST", "/api/login", "{\"username\":\"demo\",\"password\":\"\xFF\"}", 400},
           Case{"POST", "/api/login", tooLarge, 400},
           Case{"GET", "/api/login", "", 404},
           Case{"POST", "/api/vpn/keys", "{}", 404},
           Case{"GET", "/", "", 404},
       }) {
    auto res = Raw(c.method, c.path, c.body);
    ASSERT_TRUE(res) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 40);
    // Parsing without exceptions turns a malformed answer into a failed is_object check instead of
    // a throw.
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    // On a missing member the lookup inserts null, which is not a string, so the check fails as it
    // should. The object check must come first, as indexing other types by name throws.
    EXPECT_TRUE(body["error"].is_string()) << res->body;
  }
  // Still serving.
  EXPECT_FALSE(LoginToken("demo", "demo").empty());
}

TEST_F(DevService, TokensExpire) {
  std::string token = LoginToken("demo", "demo");
  // Issued at 0 with a 60 second lifetime, the token is good at 59 and refused at exactly 60, so
  // the end is exclusive.
  clockSeconds_ = 59;
  EXPECT_EQ(account::fetchVPNKeys(settings_, token)->Username, "demo");
  clockSeconds_ = 60;
  EXPECT_EQ(account::fetchVPNKeys(settings_, token)->Username, "");
  // Turning the clock back would revive a session that was only compared with the time. It stays
  // refused because the lookup at 60 removed it.
  clockSeconds_ = 0;  // gone for good, not merely hidden
  EXPECT_EQ(account::fetchVPNKeys(settings_, token)->Username, "");
}

TEST_F(DevService, SessionTableIsBounded) {
  service_.reset();
  Options options = BaseOptions();
  // Nothing expires within the two seconds this test covers, so the third login can only make room
  // by dropping a live session.
  options.maxSessions = 2;
  StartService(std::move(options));
  std::string first = LoginToken("demo", "demo");
  // Moving the clock between logins gives the sessions different ages, so there is one clear
  // oldest.
  clockSeconds_ = 1;
  std::string second = LoginToken("demo", "demo");
  clockSeconds_ = 2;
  std::string third = LoginToken("alice", "p<&>ss:word");
  EXPECT_EQ(account::fetchVPNKeys(settings_, first)->Username, "") << "the oldest session made room";
  EXPECT_EQ(account::fetchVPNKeys(settings_, second)->Username, "demo");
  EXPECT_EQ(account::fetchVPNKeys(settings_, third)->Username, "alice");
}

TEST_F(DevService, StartFailuresAreErrors) {
  // Each attempt starts from working options and spoils one, so the failure has a single cause.
  // Options are moved into the call and must be built anew.
  Options badCert = BaseOptions();
  badCert.certFile = TestCerts().dir + "/missing.pem";
  EXPECT_FALSE(Service::Start(std::move(badCert)).has_value());
  Options busy = BaseOptions();
  // The fixture's own service still holds this port, so it must stay up during this test.
  busy.listenPort = service_->port();
  EXPECT_FALSE(Service::Start(std::move(busy)).has_value());
  Options badIP = BaseOptions();
  badIP.clientIP = "10.9.0";
  EXPECT_FALSE(Service::Start(std::move(badIP)).has_value());
}

// Neither the password nor the token reaches standard error on any path:
// client and service, success and refusal.
TEST_F(DevService, SecretsNeverReachStandardError) {
  const std::string password = "Pw-7f3a9c-never-logged";
  // The old service stops before capturing starts, so the new one runs its whole life, start and
  // stop included, inside the capture.
  service_.reset();
  testing::internal::CaptureStderr();
  Options options = BaseOptions();
  options.users = {{"carol", password}};
  StartService(std::move(options));
  // From here on every outcome is exercised once: success, a wrong password, the password typed as
  // the user name, a bad token and an expired one.
  auto response = account::Login(settings_, "carol", password);
  ASSERT_TRUE(response.has_value());
  std::string token = response->Token;
  ASSERT_FALSE(token.empty());
  auto keys = account::fetchVPNKeys(settings_, token);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->Username, "carol");
  (void)account::Login(settings_, "carol", password + "x");
  (void)account::Login(settings_, password, password);
  (void)account::fetchVPNKeys(settings_, token + "x");
  // An hour is well past the 60 second lifetime, so the next request takes the expired path with a
  // token that was once real.
  clockSeconds_ = 3600;
  (void)account::fetchVPNKeys(settings_, token);
  // The order matters: stop the service so that it writes no more, flush the log, and only then
  // read the capture.
  service_.reset();
  base::FlushLog();
  std::string err = testing::internal::GetCapturedStderr();
  // Without one line known to be there, the two checks below would also pass on an empty capture.
  EXPECT_NE(err.find("login ok for user carol"), std::string::npos) << "capture works:\n" << err;
  EXPECT_EQ(err.find(password), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
}

// A client that sends its request one byte every 100 ms, for at most 8 s:
// either inside TLS (slow headers) or as the TLS handshake itself. Returns
// whether the service cut it.
bool SlowSender(int port, bool insideTls, std::atomic<int>& sending) {
  // A bare socket gives control over each byte, which an HTTP client library would not.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  const socklen_t len = base::UdpAddr::V4(INADDR_LOOPBACK, static_cast<uint16_t>(port)).ToSockaddr(to);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    close(fd);
    return false;
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (insideTls) {
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  // With more senders than workers, one may be cut while still in the TLS
  // handshake, having waited longest.
  bool cut = ssl != nullptr && SSL_connect(ssl) != 1;
  // The length 5 is explicit because the literal ends in a zero byte, which would otherwise cut it
  // to four characters. With the 512 zeros the opening is 517 bytes, and since at most 80 are sent
  // it never completes.
  const std::string request = insideTls ? "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                                        : std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\0');
  // Counts senders that have connected, even one already cut in the handshake, so the test waiting
  // for all eight does not wait in vain.
  ++sending;
  // Eighty rounds of up to 100 ms make the 8 seconds. The 58-byte request would need about 5.8
  // seconds, far beyond the 1.5 second header limit the test sets.
  for (size_t i = 0; i < 80 && !cut; ++i) {
    char byte = request[i % request.size()];
    // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE could
    // end the test process.
    if (ssl ? SSL_write(ssl, &byte, 1) != 1 : send(fd, &byte, 1, MSG_NOSIGNAL) != 1) cut = true;
    // The poll is also the pause between bytes, and it ends early when something arrives.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) cut = true;  // the service never answers a half request: end of file
  }
  // SSL_set_fd does not hand over the descriptor, so freeing the session leaves it open and it is
  // closed separately.
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  close(fd);
  return cut;
}

// Eight connections that trickle their requests, against a pool of four:
// each is cut by its deadline or to make room, and a normal login still
// gets its answer at once.
TEST_F(DevService, SlowSendersCannotHoldTheService) {
  Options options = BaseOptions();
  options.headerTimeout = std::chrono::milliseconds(1500);
  options.bodyTimeout = std::chrono::milliseconds(3000);
  options.maxWorkers = 4;
  service_.reset();
  StartService(options);

  std::atomic<int> sending{0};
  std::vector<std::thread> senders;
  // Each thread writes its own element. That is free of races for int, but vector<bool> packs
  // several flags into one word and would not be.
  std::vector<int> cut(8, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, as the loop changes it while the threads run. Even numbers
    // speak TLS and odd ones stall the handshake, four of each.
    senders.emplace_back([&, i] { cut[i] = SlowSender(service_->port(), i % 2 == 0, sending); });
  }
  // Waits up to 4 seconds for all senders to be under way, so the login below is timed against a
  // loaded service.
  for (int i = 0; i < 400 && sending < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sending, 8);

  const auto asked = std::chrono::steady_clock::now();
  auto response = account::Login(settings_, "demo", "demo");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_FALSE(response->Token.empty()) << response->Error;
  // One second is less than the 1.5 second header limit, so the login cannot pass by sitting out a
  // full deadline.
  EXPECT_LT(answered - asked, std::chrono::seconds(1));

  for (auto& t : senders) t.join();
  EXPECT_EQ(cut, std::vector<int>(8, 1)) << "every slow sender is cut";
  // A sender that is never cut takes 8 seconds, so finishing within 7 confirms that the cuts came
  // early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7)) << "none ran to its end";
}

}  // namespace
}  // namespace devaccount
