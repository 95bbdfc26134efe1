// A whole client on loopback: a scripted server, a socketpair standing in
// for the TUN device, and recorded host steps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/log.h"
#include "client/client.h"
#include "fake_server.h"
#include "support/eventually.h"
#include "support/fake_host.h"
#include "support/ip_packet.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The first test spells this number out as 4242 in the handshake line it expects, so the two have
// to change together.
constexpr uint32_t kSession = 4242;

using testsupport::FakeHost;
using testsupport::ip::FilledIPv4;

// Only the waits that would slow a test are shortened; the other fields keep their defaults. With
// 200 ms per attempt, a server that never answers is given up on after five attempts, about 1 s in
// all.
Timing Fast() {
  Timing t;
  t.handshakeWait = 200ms;
  t.sendRetryPause = 20ms;
  // Short enough for a test to see a keepalive leave while it polls.
  t.keepaliveInterval = 300ms;
  return t;
}

// Takes one read's worth of bytes from the far end of the fake device. An empty result stands for
// a timeout, an error or a closed device alike, so a test that must tell these apart calls recv
// itself.
std::vector<uint8_t> ReadPeer(int fd, std::chrono::milliseconds limit = 2000ms) {
  std::vector<uint8_t> buf(65536);
  // Splits the limit into whole seconds and the rest in microseconds: 2000 ms gives 2 and 0, 200
  // ms gives 0 and 200000. A limit of zero would mean no timeout at all, and recv could then block
  // for good.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Picks the data packets out of all that the server received, in order. It returns the raw
// datagrams, not the parsed packets, because the test also checks their size on the wire.
std::vector<std::vector<uint8_t>> DataPackets(const FakeServer& server) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : server.Received()) {
    auto p = protocol::ParsePacket(d);
    if (p && p->Type == protocol::PacketTypeData) out.push_back(d);
  }
  return out;
}

using testsupport::Eventually;

// The client's port from its "📡 UDP local addr" line, if it opened a socket.
std::optional<uint16_t> LocalPort(const base::LogCapture& capture) {
  for (const auto& l : capture.Lines()) {
    if (l.starts_with("📡 UDP local addr: ")) return static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
  }
  // No such line means Connect failed before it had a socket, as with a name that does not
  // resolve; callers then have no port to check.
  return std::nullopt;
}

TEST(Tunnel, ConnectCarriesTrafficBothWaysAndDisconnects) {
  FakeServer server(testing::AcceptHandshake(kSession));
  FakeHost host;
  base::LogCapture capture;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            Fast());
  EXPECT_EQ(c->GetStats(), (std::pair<int64_t, int64_t>{0, 0}));
  ASSERT_TRUE(c->Connect().has_value());
  EXPECT_EQ(c->GetStats(), (std::pair<int64_t, int64_t>{0, 0}));
  const std::string port = std::to_string(server.addr().port);
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"enable 127.0.0.1 " + port, "tun kivro0 10.9.0.2",
                                                    "ip addr add 10.9.0.2/24 dev kivro0", "ip link set kivro0 up",
                                                    "resolvectl dns kivro0 1.1.1.1", "resolvectl domain kivro0 ~."}));
  auto lines = capture.Lines();
  // The checks below index from both ends. Nine lines keep the first four and the last three
  // apart, while the handshake's own lines in between may vary in number.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "🔌 Connecting to KivroVPN server...");
  EXPECT_EQ(lines[1], "🛡️ Brenmar Killswitch ENABLED");
  EXPECT_TRUE(lines[2].starts_with("📡 UDP local addr: 0.0.0.0:")) << lines[2];
  EXPECT_EQ(lines[3], "🤝 Performing handshake...");
  EXPECT_EQ(lines[lines.size() - 3], "✅ Handshake complete - Session ID: 4242");
  EXPECT_EQ(lines[lines.size() - 2], "🌍 DNS Leak Protection ACTIVE (1.1.1.1)");
  EXPECT_EQ(lines.back(), "✅ Connected to KivroVPN server");

  // Outbound: numbered from 1, 1500 bytes leave as 1544.
  auto first = FilledIPv4(1500, 0xAB), second = FilledIPv4(60, 0xCD);
  ASSERT_EQ(write(host.Peer(), first.data(), first.size()), 1500);
  ASSERT_EQ(write(host.Peer(), second.data(), second.size()), 60);
  // The packets cross the client's tasks and a real socket, so their arrival has to be polled for.
  ASSERT_TRUE(Eventually([&] { return DataPackets(server).size() == 2; }));
  auto data = DataPackets(server);
  // Each data packet grows by 44 bytes: the 16-byte header that a bare keepalive also has, and 28
  // that sealing adds. So 1500 becomes 1544, and the 60-byte packet becomes the 104 in the byte
  // count below.
  ASSERT_EQ(data[0].size(), 1544u);
  std::vector<uint8_t> expected[] = {first, second};
  for (uint32_t i = 0; i < 2; ++i) {
    auto p = protocol::ParsePacket(data[i]);
    EXPECT_EQ(p->Sequence, i + 1);
    EXPECT_EQ(p->SessionID, kSession);
    EXPECT_EQ(*server.keys().Decrypt(p->Payload, kSession), expected[i]);
  }
  // Polled because the server can have the datagram before the client has counted it.
  EXPECT_TRUE(Eventually([&] { return c->GetStats().first == 1544 + 104; }));
  EXPECT_TRUE(capture.Contains("📤 Read 1500 bytes from TUN"));

  // Inbound, including a duplicate and a falling sequence number.
  base::UdpAddr client = *base::ResolveUdpAddr("127.0.0.1:" + lines[2].substr(lines[2].rfind(':') + 1));
  auto reply = FilledIPv4(84, 0x11);
  auto sealed = server.DataPacket(kSession, 9, reply);
  server.Send(sealed, client);
  EXPECT_EQ(ReadPeer(host.Peer()), reply);
  server.Send(sealed, client);
  EXPECT_EQ(ReadPeer(host.Peer()), reply);
  server.Send(server.DataPacket(kSession, 3, reply), client);
  EXPECT_EQ(ReadPeer(host.Peer()), reply);
  // The packet numbered 3 carries the same reply as the sealed one, so all three deliveries have
  // the same length.
  int64_t recv = 3 * static_cast<int64_t>(sealed.size());
  EXPECT_TRUE(Eventually([&] { return c->GetStats().second == recv; }));
  EXPECT_TRUE(capture.Contains("📥 Received " + std::to_string(sealed.size()) + " bytes from UDP"));

  // Wrong session: logged, dropped, counted. Keepalive: counted only.
  // Undecodable: logged, not counted. Error text: escaped, counted.
  server.Send(server.DataPacket(kSession + 1, 1, reply), client);
  server.Send(*protocol::NewKeepalivePacket(kSession).Serialize(), client);
  // Ten bytes cannot hold the 16-byte header, so parsing fails before any field is looked at.
  server.Send(std::vector<uint8_t>(10, 0x4B), client);
  protocol::Packet err;
  err.Magic = protocol::MagicNumber;
  err.Version = 1;
  err.Type = protocol::PacketTypeError;
  // The payload opens with the terminal sequence that clears the screen. The log line must show
  // its escape byte as the text \x1b, so that server text cannot drive the terminal of whoever
  // reads the log.
  err.Payload = {'\x1b', '[', '2', 'J', 'b', 'y', 'e'};
  auto errBytes = *err.Serialize();
  server.Send(errBytes, client);
  // Three of the four datagrams add up here: the wrong-session packet, as long as the sealed one,
  // the 16-byte keepalive and the error. The ten undecodable bytes are left out.
  recv += static_cast<int64_t>(sealed.size() + 16 + errBytes.size());
  // The error was sent last, so once its line and the byte total are there, the datagrams before
  // it have been handled and the log checks that follow need no polling.
  EXPECT_TRUE(Eventually([&] { return capture.Contains("Server error: \\x1b[2Jbye"); }));
  EXPECT_TRUE(Eventually([&] { return c->GetStats().second == recv; }));
  EXPECT_TRUE(capture.Contains("Failed to parse packet: packet too short"));
  // Exactly one: the wrong-session packet. A second would mean that the duplicate or the falling
  // number had failed to open.
  EXPECT_EQ(capture.Count("Failed to decrypt packet: chacha20poly1305: message authentication failed"), 1u);

  // From another port: dropped unread.
  FakeServer stranger;
  stranger.Send(server.DataPacket(kSession, 1, reply), client);
  EXPECT_TRUE(ReadPeer(host.Peer(), 200ms).empty());
  // The unchanged total is what shows the packet was dropped by its sender. One that merely failed
  // to decrypt would have been counted, as the wrong-session packet was.
  EXPECT_EQ(c->GetStats().second, recv);

  // Keepalive: 16 bytes with the session ID, one per interval.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& d : server.Received())
      if (d == *protocol::NewKeepalivePacket(kSession).Serialize()) return true;
    return false;
  }));

  capture.Clear();
  c->Disconnect();
  // The pumps see the closed device and socket and say so, in between.
  auto down = capture.Lines();
  // The pumps run on their own, so their two lines can land anywhere among Disconnect's, or after
  // this snapshot. Taking them out leaves an order that can be compared exactly.
  std::erase_if(down, [](const std::string& l) {
    return l == "TUN read error: read tun: file already closed" || l == "UDP read error: read udp: file already closed";
  });
  EXPECT_EQ(down, (std::vector<std::string>{"🔌 Disconnecting from KivroVPN...", "🛡️ Brenmar Killswitch DISABLED",
                                            "✅ Disconnected"}));
  // Both pumps have seen the close before the second Disconnect is judged.
  EXPECT_TRUE(Eventually([&] { return capture.Contains("TUN read error: read tun: file already closed"); }));
  EXPECT_TRUE(Eventually([&] { return capture.Contains("UDP read error: read udp: file already closed"); }));
  size_t after = server.Received().size();
  capture.Clear();
  c->Disconnect();
  // The first line is logged on every call, but with nothing left to tear down no further step
  // follows.
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"🔌 Disconnecting from KivroVPN..."}));
  EXPECT_EQ(std::ranges::count(host.Calls(), "disable"), 1);
  c.reset();  // joins the tasks: nothing more can leave
  auto received = server.ReceivedSoFar();
  ASSERT_TRUE(received);
  EXPECT_LE(received->size(), after + 1) << "at most one keepalive after the stop";
}

// Each case stops Connect at a later point, and the recorded calls show how far it got: an address
// that does not resolve fails before the lock goes on, the lock goes on before the handshake, and
// the device is opened only after the handshake succeeds.
TEST(Tunnel, ConnectFailuresUndoWhatTheyDid) {
  struct Case {
    const char* name;
    std::string serverAddr;  // empty: the fake server
    bool serverAnswers;
    bool failTunOpen;
    std::string failCommand;
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"unresolvable",
       "bad name",  // refused by the C library without asking any resolver
       true,
       false,
       "",
       "failed to resolve server address: lookup bad name: no such host",
       {}},
      {"ipv6 literal", "::1", true, false, "", "failed to resolve server address: address ::1:", {}},
      {"silent server",
       "",
       false,
       false,
       "",
       "handshake failed: handshake failed after 5 attempts: read udp: i/o timeout",
       {"enable", "disable"}},
      {"tun open",
       "",
       true,
       true,
       "",
       "failed to create TUN interface: failed to create TUN interface: no such device",
       {"enable", "tun", "disable"}},
      {"tun config",
       "",
       true,
       false,
       "ip addr",
       "failed to configure TUN interface: failed to set IP address: exit status 1, output: boom\n",
       {"enable", "tun", "ip", "disable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.serverAnswers ? testing::AcceptHandshake(1) : FakeServer::Handler{});
    FakeHost host;
    // The expected text says "failed to create TUN interface" twice because the host's error
    // already carries it and Connect wraps it once more.
    if (c.failTunOpen) host.FailTunOpen(base::Wrap("failed to create TUN interface", base::Error("no such device")));
    host.FailCommand(c.failCommand);
    KivroVPNClient client(c.serverAddr.empty() ? "127.0.0.1" : c.serverAddr, server.addr().port, "10.9.0.0/24",
                          "10.9.0.2", host.Steps(), Fast());
    base::LogCapture connecting;
    auto r = client.Connect();
    ASSERT_FALSE(r.has_value());
    // Compared as a prefix because the IPv6 case ends in the fake server's port, which is not
    // known in advance.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr) << "the cause stays reachable";
    std::vector<std::string> kinds;
    // Keeps the first word, so "ip addr add ..." becomes "ip". A call without a space, such as
    // "disable", is kept whole.
    for (const auto& call : host.Calls()) kinds.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(kinds, c.calls);
    if (host.Peer() >= 0) {
      char b;
      // A result of 0 is end of stream, which means the client's end is closed. An open but idle
      // device would give -1 with EAGAIN.
      EXPECT_EQ(recv(host.Peer(), &b, 1, MSG_DONTWAIT), 0) << "the device was closed";
    }
    // The client still exists, so only Connect's own undo can have freed
    // its port.
    if (auto port = LocalPort(connecting)) {
      // Binding the port again succeeds only if the client has let go of it.
      EXPECT_TRUE(base::UdpSocket::Open(base::UdpAddr::V4(0, *port)).has_value()) << "the socket was closed";
    }
    base::LogCapture capture;
    client.Disconnect();
    // The failed Connect has already undone its steps, so Disconnect finds nothing to do and must
    // not report a teardown.
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"🔌 Disconnecting from KivroVPN..."}));
  }
}

// When everything has to be taken back (the device refuses its address),
// the socket is closed first, then the lock lifted, and the device released
// last.
TEST(Tunnel, AFailedConnectUndoesNewestFirstAndReleasesTheDeviceLast) {
  FakeServer server(testing::AcceptHandshake(1));
  FakeHost host;
  // This is the first command after the device is opened, so at the failure the socket, the lock
  // and the device are all held.
  host.FailCommand("ip addr");
  base::LogCapture capture;
  // Left empty if the lock is never lifted, which the test can then tell from a check that came
  // out false.
  std::optional<bool> socketClosed, deviceOpen;  // as the lock is lifted
  client::HostSteps steps = host.Steps();
  // The capture copies the original step before the assignment replaces it; calling
  // steps.disableKillSwitch from inside would call this lambda again. The wrapper looks at the
  // socket and the device at the very moment the lock is lifted, then passes on the real result.
  steps.disableKillSwitch = [&, disable = steps.disableKillSwitch] {
    auto port = LocalPort(capture);
    socketClosed = port && base::UdpSocket::Open(base::UdpAddr::V4(0, *port)).has_value();
    char b;
    deviceOpen = recv(host.Peer(), &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    return disable();
  };
  KivroVPNClient c("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", steps, Fast());
  ASSERT_FALSE(c.Connect().has_value());
  ASSERT_TRUE(socketClosed.has_value()) << "the lock was lifted";
  EXPECT_TRUE(*socketClosed);
  EXPECT_TRUE(*deviceOpen);
  char b;
  // The same probe that found the device open while the lock was lifted now reads end of stream,
  // so the release came after it.
  EXPECT_EQ(recv(host.Peer(), &b, 1, MSG_DONTWAIT), 0) << "the device was released";
}

// The key record's port is a 64-bit integer: one out of range is refused
// as written, never cut down to a port that happens to exist.
TEST(Tunnel, PortOutOfRangeFailsToResolve) {
  FakeHost host;
  // 2^32 + 51820 is 4295019116, the number in the expected error. Cut down to 16 bits it would be
  // 51820, a valid port.
  KivroVPNClient c("127.0.0.1", (int64_t{1} << 32) + 51820, "10.9.0.0/24", "10.9.0.2", host.Steps(), Fast());
  auto r = c.Connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to resolve server address: address 127.0.0.1:4295019116: invalid port");
  EXPECT_TRUE(host.Calls().empty());
}

// A failure to enable the lock, to set DNS or to lift the lock ends up as a warning in the log,
// and Connect and Disconnect both run to their last line.
TEST(Tunnel, HostStepFailuresThatDoNotStopTheConnection) {
  FakeServer server(testing::AcceptHandshake(3));
  FakeHost host;
  host.SetEnableResult(base::Fail("failed to run [iptables -P INPUT DROP]: , exec: \"iptables\": not found"));
  host.FailCommand("resolvectl dns");
  host.SetDisableResult(base::Fail("nope"));
  base::LogCapture capture;
  KivroVPNClient c("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(), Fast());
  ASSERT_TRUE(c.Connect().has_value());
  EXPECT_TRUE(
      capture.Contains("⚠️ Failed to enable Killswitch: failed to run [iptables -P INPUT DROP]: , exec: "
                       "\"iptables\": not found"));
  EXPECT_TRUE(capture.Contains("⚠️ Failed to set DNS: failed to set DNS via resolvectl: exit status 1"));
  EXPECT_TRUE(capture.Contains("✅ Connected to KivroVPN server"));
  c.Disconnect();
  // The lock's removal is tried even though enabling it had failed.
  EXPECT_TRUE(capture.Contains("⚠️ Failed to disable Killswitch: nope"));
  EXPECT_TRUE(capture.Contains("✅ Disconnected"));
}

TEST(Tunnel, OverlappingDisconnectsTearDownOnce) {
  FakeServer server(testing::AcceptHandshake(3));
  FakeHost host;
  auto c = std::make_shared<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            Fast());
  ASSERT_TRUE(c->Connect().has_value());
  std::vector<std::thread> threads;
  // Each thread holds its own shared_ptr, so the client outlives every Disconnect that is still
  // running.
  for (int i = 0; i < 4; ++i) threads.emplace_back([c] { c->Disconnect(); });
  for (auto& t : threads) t.join();
  auto calls = host.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "disable"), 1);
}

TEST(Tunnel, DroppingAConnectedClientStopsItsTasks) {
  FakeServer server(testing::AcceptHandshake(3));
  FakeHost host;
  auto c = std::make_unique<KivroVPNClient>("127.0.0.1", server.addr().port, "10.9.0.0/24", "10.9.0.2", host.Steps(),
                                            Fast());
  ASSERT_TRUE(c->Connect().has_value());
  auto start = base::Clock::now();
  // No Disconnect comes first, so the destructor alone has to end the tasks. The server sends
  // nothing after the handshake and the device is idle, so a task that waited for traffic before
  // it stopped would miss the limit below.
  c.reset();
  EXPECT_LT(base::Clock::now() - start, 1500ms);
  auto calls = host.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "disable"), 0) << "dropping is not disconnecting";
}

}  // namespace
}  // namespace client
