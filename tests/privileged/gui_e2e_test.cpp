// The desktop program end to end, with real parts: kivrovpn-dev-account and
// kivrovpn-server in one namespace; the login window, the main window, the
// tunnel client, its kill switch (the real iptables) and its TUN device in
// another, on Qt's offscreen platform. The test thread moves into the
// client's namespace, so every thread the windows start lives there too.
//
// The key record names the server by a host name that a stand-in resolver
// inside the client's namespace answers after a short delay: the latency
// probe includes the name lookup, so the ping label gets a figure even on a
// link where opening a socket takes well under a millisecond.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/byte_order.h"
#include "base/lookup.h"
#include "client/client.h"
#include "gui/login_window.h"
#include "gui/main_window.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "support/gui_support.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;

const std::string kOpenTable = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
constexpr const char* kServerName = "tunnel.kivro.test";
constexpr const char* kSilentName = "silent.kivro.test";
constexpr auto kLookupDelay = 20ms;
constexpr std::chrono::milliseconds kWait{20'000};

// The first name server the C library will ask (its default when the file
// names none).
std::string FirstNameServer() {
  std::ifstream in("/etc/resolv.conf");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver") return value;
  }
  return "127.0.0.1";
}

// A DNS server for a few names on one IPv4 address: A queries for a known
// name get its address after `delay`, other types of a known name an empty
// answer, unknown names NXDOMAIN, and names mapped to "" no answer at all.
class StandInResolver {
 public:
  // Binds in the calling thread's namespace.
  static base::Result<std::unique_ptr<StandInResolver>> Start(const std::string& ip,
                                                              std::map<std::string, std::string> names,
                                                              std::chrono::milliseconds delay) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return base::Fail("not an IPv4 name server: " + ip);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(base::Error::FromErrno("socket", errno));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      close(fd);
      return base::Fail(base::Error::FromErrno("bind " + ip + ":53", err));
    }
    return std::unique_ptr<StandInResolver>(new StandInResolver(fd, std::move(names), delay));
  }
  ~StandInResolver() {
    stop = true;
    thread.join();
    close(fd);
  }

 private:
  StandInResolver(int fd, std::map<std::string, std::string> names, std::chrono::milliseconds delay)
      : fd(fd), names(std::move(names)), delay(delay), thread([this] { Run(); }) {}

  void Run() {
    std::vector<uint8_t> buf(1500);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      auto reply = Answer(std::span(buf.data(), static_cast<size_t>(n)));
      if (reply.empty()) continue;
      std::this_thread::sleep_for(delay);
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::vector<uint8_t> Answer(std::span<const uint8_t> q) {
    // The question: labels from offset 12, then type and class.
    std::string name;
    size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      size_t len = q[at++];
      if (len > 63 || at + len > q.size()) return {};
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + i]));
      at += len;
    }
    if (at + 5 > q.size()) return {};
    const size_t questionEnd = at + 5;
    const uint16_t type = base::GetU16(q.data() + at + 1);

    auto known = names.find(name);
    if (known != names.end() && known->second.empty()) return {};  // silent
    in_addr addr{};
    const bool answer = known != names.end() && type == 1 && inet_pton(AF_INET, known->second.c_str(), &addr) == 1;

    std::vector<uint8_t> r(q.begin(), q.begin() + static_cast<long>(questionEnd));
    r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // response, recursion desired as asked
    r[3] = known == names.end() ? 0x83 : 0x80;          // recursion available; NXDOMAIN or no error
    r[4] = 0, r[5] = 1;                                 // one question
    r[6] = 0, r[7] = answer ? 1 : 0;                    // answers
    r[8] = r[9] = r[10] = r[11] = 0;                    // no authority, no additional records
    if (answer) {
      const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};  // name at 12, A, IN, TTL 0, 4 bytes
      r.insert(r.end(), std::begin(rr), std::end(rr));
      const auto* ip = reinterpret_cast<const uint8_t*>(&addr.s_addr);
      r.insert(r.end(), ip, ip + 4);
    }
    return r;
  }

  int fd;
  std::map<std::string, std::string> names;
  std::chrono::milliseconds delay;
  std::atomic<bool> stop{false};
  std::thread thread;
};

using testsupport::LogMessages;

// The program's own hooks, with the dialogs kept instead of shown.
gui::MainWindowHooks RecordingDialogs(testsupport::DialogRecorder& dialogs) {
  gui::MainWindowHooks hooks = gui::DefaultMainWindowHooks();
  hooks.showError = dialogs.Hook();
  return hooks;
}

// Deletes a window at the end of a scope, also when an assertion ends the
// test early, so no statistics loop outlives its test.
struct WindowGuard {
  QPointer<QWidget> window;
  ~WindowGuard() { delete window.data(); }
};

bool AnyAbove(const gui::ChartPoints& p, float v) {
  return std::any_of(p.begin(), p.end(), [v](float x) { return x > v; });
}

// Two namespaces joined by a veth pair, a stand-in resolvectl, and the
// development CA's files for the server's address.
struct Topology : netns::TwoHosts {
  netns::TempDir ca;

  static std::unique_ptr<Topology> Build(int subnet) {
    auto t = std::make_unique<Topology>();
    auto made = t->Init(subnet, "gsrv", "gcli");
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    auto ca = base::RunCommand({KIVRO_DEV_CA, t->ca.path(), t->link.aAddress}, base::Output::Capture);
    EXPECT_TRUE(ca.status) << ca.output;
    if (!ca.status) return nullptr;
    return t;
  }

  std::unique_ptr<netns::Process> StartServer() {
    auto p = TwoHosts::StartServer();
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<netns::Process> StartAccountService(const std::string& serverAddress) {
    auto p = netns::Process::Start(
        *server, {KIVRO_DEV_ACCOUNT_BIN, "--cert", ca.path() + "/server.pem", "--key", ca.path() + "/server.key",
                  "--listen", link.aAddress + ":8443", "--server-address", serverAddress, "--kivrovpn-port", "51820",
                  "--client-ip", "10.9.0.2"});
    EXPECT_TRUE(p && (*p)->WaitForLog("account service listening", 5s)) << (p ? (*p)->Log() : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  // The stand-in resolver on the address the C library asks, inside the
  // client's namespace (the calling thread must be in it). Null, with the
  // reason, when the C library would not ask it for our names.
  std::unique_ptr<StandInResolver> StartResolver(std::string& why) {
    const std::string ns = FirstNameServer();
    if (!ns.starts_with("127.")) {
      if (auto st = client->Check({"ip", "addr", "add", ns + "/32", "dev", "lo"}); !st) {
        why = st.error().message();
        return nullptr;
      }
    }
    auto r = StandInResolver::Start(ns, {{kServerName, link.aAddress}, {kSilentName, ""}}, kLookupDelay);
    if (!r) {
      why = r.error().message();
      return nullptr;
    }
    if (auto probe = base::ResolveUdpAddr(std::string(kServerName) + ":1");
        !probe || probe->IpString() != link.aAddress) {
      why = "the C library does not ask " + ns + " for " + kServerName + " (hosts: line of /etc/nsswitch.conf?)";
      return nullptr;
    }
    return std::move(*r);
  }
};

TEST(GuiEndToEnd, SignInPowerOnTrafficAndStatisticsPowerOff) {
  KIVRO_REQUIRE_NETNS();
  auto t = Topology::Build(61);
  ASSERT_TRUE(t);
  auto server = t->StartServer();
  ASSERT_TRUE(server);

  auto in = t->client->Enter();
  ASSERT_TRUE(in) << in.error().message();
  std::string why;
  auto resolver = t->StartResolver(why);
  // Without the stand-in the record names the server by its address, and
  // the ping figure (below a millisecond on this link) is not checked.
  if (!resolver) std::cout << "[   NOTE   ] ping figure not checked: " << why << "\n";
  const std::string serverAddress = resolver ? kServerName : t->link.aAddress;
  auto account = t->StartAccountService(serverAddress);
  ASSERT_TRUE(account);
  netns::PathPrefix path(t->bin.path());  // the client's resolvectl is the stand-in

  testsupport::DialogRecorder dialogs;
  const account::Settings settings{.baseUrl = "https://" + t->link.aAddress + ":8443",
                                   .caFile = t->ca.path() + "/ca.pem"};
  QPointer<gui::MainWindow> w;
  WindowGuard mainGuard, loginGuard;
  QPointer<gui::LoginWindow> login = gui::showLoginWindow(
      [&](const account::LoginResponse& resp) {
        w = gui::showMainWindow(settings, resp, RecordingDialogs(dialogs));
        mainGuard.window = w.data();
      },
      settings);
  loginGuard.window = login.data();
  login->userEntry->setText("demo");
  login->passEntry->setText("demo");
  login->loginBtn->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !w.isNull(); }, kWait)) << login->errorLabel->text().toStdString();
  EXPECT_TRUE(testsupport::WaitFor([&] { return login.isNull(); }, kWait));  // the login window closed itself
  ASSERT_TRUE(w->keys.has_value());
  EXPECT_EQ(w->keys->Server.Address, serverAddress);
  EXPECT_EQ(w->keys->KivroVPN.ClientIP, "10.9.0.2");

  // Power on.
  w->orbBtn()->click();
  EXPECT_EQ(w->statusLabel()->Text(), "BOOTING...");
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->statusLabel()->Text() != "BOOTING..."; }, kWait));
  ASSERT_EQ(w->statusLabel()->Text(), "PROTECTED") << LogMessages(w->logBuffer()).back().toStdString();
  // A screen reader hears the connection as the power toggle's state.
  QAccessibleInterface* power = QAccessible::queryAccessibleInterface(w->orbBtn());
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->text(QAccessible::Name), "Power");
  EXPECT_TRUE(power->state().checkable);
  EXPECT_TRUE(power->state().checked);
  auto addr = t->client->Run({"ip", "-o", "addr", "show", "dev", "kivro0"});
  EXPECT_NE(addr.output.find("inet 10.9.0.2/24"), std::string::npos) << addr.output;
  EXPECT_NE(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  EXPECT_EQ(netns::ReadFile(t->resolvectlLog), "dns kivro0 1.1.1.1\ndomain kivro0 ~.\n");

  // Traffic through the tunnel moves both charts and both rates; the probe
  // gives the ping label a figure.
  auto ping = netns::Process::Start(*t->client, {"ping", "-c", "25", "-i", "0.2", "-W", "2", "10.9.0.1"});
  ASSERT_TRUE(ping) << ping.error().message();
  bool dlRate = false, ulRate = false;
  static const QRegularExpression figure(R"(^PING: (\d+) ms$)");
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        dlRate |= w->dlSpeed()->text() != "0 B/s";
        ulRate |= w->ulSpeed()->text() != "0 B/s";
        return dlRate && ulRate && AnyAbove(w->dlChart()->Points(), 0) && AnyAbove(w->ulChart()->Points(), 0) &&
               (!resolver || figure.match(w->pingLabel()->Text()).hasMatch());
      },
      kWait))
      << w->dlSpeed()->text().toStdString() << " " << w->ulSpeed()->text().toStdString() << " "
      << w->pingLabel()->Text().toStdString();
  if (resolver) {
    const int ms = figure.match(w->pingLabel()->Text()).captured(1).toInt();
    EXPECT_GE(ms, kLookupDelay.count());
    EXPECT_LT(ms, 500);
  }
  auto pinged = (*ping)->Wait(20s);
  EXPECT_EQ(pinged, 0) << (*ping)->Log();

  // Power off: the tunnel's worker takes it down; the host is as it was.
  w->orbBtn()->click();
  ASSERT_TRUE(testsupport::WaitFor([&] { return w->statusLabel()->Text() == "SYSTEM IDLE"; }, kWait));
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(w->orbBtn())->state().checked);
  EXPECT_EQ(w->pingLabel()->Text(), "PING: --- ms");
  EXPECT_FALSE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status) << "interface removed";
  EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
  EXPECT_EQ(LogMessages(w->logBuffer()),
            (std::vector<QString>{"Tarsel v4 Online. System Ready.", "Initializing KivroVPN Protocol...",
                                  "Tunnel established at 10.9.0.x", "Shutdown complete."}));
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(GuiEndToEnd, SilentServerFailsWithTheDialogAndTheNextPressTriesAgain) {
  KIVRO_REQUIRE_NETNS();
  auto t = Topology::Build(62);
  ASSERT_TRUE(t);
  auto in = t->client->Enter();
  ASSERT_TRUE(in) << in.error().message();
  netns::PathPrefix path(t->bin.path());

  // Nothing listens on the server's tunnel port.
  const account::VPNKeysResponse keys = testsupport::KeyRecord(t->link.aAddress, 51820);
  testsupport::DialogRecorder dialogs;
  gui::MainWindowHooks hooks = RecordingDialogs(dialogs);
  std::atomic<int> made{0};
  hooks.newTunnel = testsupport::OwnTunnel({}, [&made](const std::string& serverAddr, int64_t serverPort,
                                                       const std::string& vpnNetwork, const std::string& clientIP) {
    ++made;
    client::Timing timing;
    timing.handshakeWait = 300ms;
    timing.sendRetryPause = 50ms;
    timing.maxRetries = 2;
    return std::make_shared<client::KivroVPNClient>(serverAddr, serverPort, vpnNetwork, clientIP,
                                                    client::DefaultHostSteps(), timing);
  });
  QPointer<gui::MainWindow> w = gui::OpenMainWindow(keys, hooks);
  WindowGuard guard{w.data()};

  for (int attempt = 1; attempt <= 2; ++attempt) {
    w->orbBtn()->click();
    EXPECT_EQ(w->statusLabel()->Text(), "BOOTING...");
    ASSERT_TRUE(testsupport::WaitFor([&] { return w->statusLabel()->Text() == "FAILED"; }, kWait));
    EXPECT_EQ(made, attempt);
    ASSERT_EQ(dialogs.shown.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(dialogs.shown.back().first, w.data());
    const QString message = dialogs.shown.back().second;
    EXPECT_TRUE(message.startsWith("handshake failed: handshake failed after 2 attempts")) << message.toStdString();
    EXPECT_EQ(LogMessages(w->logBuffer()).back(), "Error: " + message);
    EXPECT_EQ(w->statusLabel()->Color(), gui::ToQColor(gui::DangerColor));
    EXPECT_EQ(w->powerIcon()->Color(), gui::ToQColor(gui::SuccessColor));
    // The failed connect opened the filter again and left no interface.
    EXPECT_EQ(t->client->Run({"iptables", "-S"}).output, kOpenTable);
    EXPECT_FALSE(t->client->Run({"ip", "link", "show", "dev", "kivro0"}).status);
  }
  EXPECT_FALSE(w->IsConnected());
}

TEST(GuiEndToEnd, LatencyProbeIncludesTheNameLookupAndKeepsItsLimit) {
  KIVRO_REQUIRE_NETNS();
  auto t = Topology::Build(63);
  ASSERT_TRUE(t);
  auto in = t->client->Enter();
  ASSERT_TRUE(in) << in.error().message();
  std::string why;
  auto resolver = t->StartResolver(why);
  if (!resolver) GTEST_SKIP() << "no stand-in resolver: " << why;

  base::Resolver lookups;
  auto named = base::ProbeLatency(lookups, kServerName, 51821, 500ms);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_GE(*named, kLookupDelay);

  // A lookup that never ends is given up at the limit; the probe after it
  // still works.
  const auto start = std::chrono::steady_clock::now();
  auto silent = base::ProbeLatency(lookups, kSilentName, 51821, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().Is(base::ErrorKind::Timeout)) << silent.error().message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(base::ProbeLatency(lookups, kServerName, 51821, 500ms).has_value());
}

}  // namespace
