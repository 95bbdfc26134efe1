/*
 * Puts a running server under load and measures how it copes. Bed::Init joins a server and a
 * client namespace by a link and starts the server; the scenario functions then work on that bed
 * with clients and raw sockets opened on the client side. Bed::Source has to add an address before
 * a socket can bind to it. Results come from the clients' own replies, the server's log and the
 * kernel's counters under /proc. A scenario whose setup fails returns early with the fields it has
 * filled so far.
 */
#include "privileged/server_attacks.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/x25519.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "support/ip_packet.h"

namespace attacks {
namespace {

namespace ip = testsupport::ip;
using servertest::Bytes;
using servertest::Client;
using Clock = std::chrono::steady_clock;

// The cast rounds down, so 0.4 ms left would become 0. The floor of 1 ms keeps the timeout
// positive, even past the deadline.
std::chrono::milliseconds Left(Clock::time_point end) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), 1ms);
}

// An address that doesn't resolve gives a default UdpAddr and no error.
base::UdpAddr Udp(const std::string& ip, uint16_t port) {
  auto addr = base::ResolveUdpAddr(fmt::format("{}:{}", ip, port));
  return addr ? *addr : base::UdpAddr{};
}

// Pings 10.9.0.1 as 10.9.0.2 with `sequence`; whether the reply came within `wait`.
bool Ping(Client& client, uint16_t sequence, std::chrono::milliseconds wait) {
  // Sent once, with no retry. Packets that don't open or don't answer this very request are passed
  // over, and they don't extend the deadline.
  const Bytes request = ip::Ping4("10.9.0.2", "10.9.0.1", sequence);
  client.SendData(request);
  const auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    auto packet = client.ReceiveData(Left(end));
    if (!packet) return false;
    auto inner = client.Open(*packet);
    if (inner && ip::IsEchoReply4(*inner, request)) return true;
  }
  return false;
}

std::string LastLineWith(const std::string& log, std::string_view text) {
  std::istringstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) last = line;
  }
  return last;
}

}  // namespace

base::Status Bed::Init(int subnet, const std::string& serverBin, const netns::Argv& flags) {
  auto s = netns::Namespace::Create("asrv");
  if (!s) return base::Fail(s.error());
  srv = std::move(*s);
  auto c = netns::Namespace::Create("acli");
  if (!c) return base::Fail(c.error());
  cli = std::move(*c);
  auto joined = netns::Connect(*srv, *cli, subnet);
  if (!joined) return base::Fail(joined.error());
  link = *joined;
  // The extra client addresses made by Bed::Source lie outside the link's own subnet; this route
  // is what lets the server's replies reach them.
  if (auto st = srv->Check({"ip", "route", "add", "198.19.0.0/16", "dev", link.aInterface}); !st) return st;
  at = Udp(link.aAddress, 51820);
  netns::Argv argv = {serverBin, "--listen", link.aAddress + ":51820", "--tun", "kivros0", "--address", "10.9.0.1/24"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto started = netns::Process::Start(*srv, argv, {.limit = std::chrono::seconds(240)});
  if (!started) return base::Fail(started.error());
  server = std::move(*started);
  // Clients must not send before the server listens, so its own log line is awaited.
  if (!server->WaitForLog("listening on", 10s)) return base::Fail("the server did not start:\n" + server->Log());
  return {};
}

base::Result<base::UdpAddr> Bed::Source(int net, int host) {
  const std::string address = fmt::format("198.19.{}.{}", net, host);
  if (auto st = cli->Check({"ip", "addr", "add", address + "/32", "dev", link.bInterface}); !st) {
    return base::Fail(st.error());
  }
  return Udp(address, 0);
}

// The thread is in the client namespace just while the client is built, so that its socket belongs
// there. Returns null if the namespace can't be entered.
std::unique_ptr<Client> Bed::NewClient(std::optional<base::UdpAddr> local) {
  auto in = cli->Enter();
  if (!in) return nullptr;
  return std::make_unique<Client>(at, std::nullopt, local.value_or(Udp(link.bAddress, 0)));
}

// Returns 0 if the wrapper has no child or is gone.
pid_t Bed::ServerPid() const {
  // `timeout` runs `ip netns exec`, which becomes the program.
  const pid_t wrapper = server->pid();
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", wrapper, wrapper));
  pid_t pid = 0;
  children >> pid;
  return pid;
}

long Bed::ServerRssKiB() const {
  std::ifstream status(fmt::format("/proc/{}/status", ServerPid()));
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) return value;
  }
  return 0;
}

// The kernel gives two "Udp: " lines, the column names and then the values, which are read in
// step. The counter is per namespace and only grows, so callers take the difference of two
// readings.
uint64_t Bed::ServerDrops() const {
  std::istringstream snmp(srv->Run({"cat", "/proc/net/snmp"}).output);
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    (names.empty() ? names : values) = line;
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// The ping shows that data passes both ways, beyond the handshake itself. Each call takes a new
// sequence number, so a late reply to an earlier ping isn't taken for this one.
bool Connect(Client& client, std::chrono::milliseconds wait, std::chrono::milliseconds rtt) {
  static std::atomic<uint16_t> sequence{0};
  return client.Handshake(wait, rtt) && Ping(client, ++sequence, wait);
}

void SendEmpty(Client& client, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    client.SendData({});
    // About 128 k packets a second: the server's 4 MiB buffer keeps up.
    if (i % 256 == 255) std::this_thread::sleep_for(1ms);
  }
}

TableFill FillTable(Bed& bed, int addresses, int each, int tries) {
  TableFill out;
  std::vector<std::unique_ptr<Client>> flood;  // open until the end: the server hears from nobody else
  for (int a = 0; a < addresses; ++a) {
    auto source = bed.Source(100 + a, 1);
    if (!source) return out;
    for (int i = 0; i < each; ++i) {
      auto client = bed.NewClient(*source);
      if (!client) return out;
      if (client->Handshake()) {
        ++out.sessions;
        SendEmpty(*client, 1);
      }
      flood.push_back(std::move(client));
    }
  }
  std::this_thread::sleep_for(100ms);
  for (out.attempts = 1; out.attempts <= tries; ++out.attempts) {
    auto client = bed.NewClient();
    if (client && Connect(*client, 2s)) {
      out.connected = true;
      break;
    }
  }
  // If every try fails the loop ends at tries + 1: 6 for 5 tries, brought back to 5 here.
  out.attempts = std::min(out.attempts, tries);
  return out;
}

HelloFlood FloodHellos(Bed& bed, int sources, int perSecond, int trials, int tries, std::chrono::milliseconds wait,
                       std::chrono::milliseconds rtt) {
  HelloFlood out;
  auto returning = bed.NewClient();
  if (!returning || !Connect(*returning, 2s)) return out;  // it carried data: its endpoint is known

  std::vector<std::unique_ptr<base::UdpSocket>> forged;
  for (int i = 0; i < sources; ++i) {
    auto source = bed.Source(1 + i / 16, 1 + i % 16);
    if (!source) return out;
    auto in = bed.cli->Enter();
    if (!in) return out;
    auto socket = base::UdpSocket::Open(*source);
    if (!socket) return out;
    forged.push_back(std::move(*socket));
  }
  auto key = crypto::PublicKey(*crypto::GeneratePrivateKey());
  auto hello = protocol::NewClientHello(*key);
  Bytes datagram = *protocol::NewHandshakePacket(0, hello->Serialize()).Serialize();
  // Offset of the nonce in the finished datagram: header, one byte, public key. It must follow any
  // change to the hello's layout.
  constexpr size_t kNonceAt = protocol::HeaderSize + 1 + protocol::PublicKeySize;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  const auto began = Clock::now();
  // Early returns all come before this point, because destroying a thread that hasn't been joined
  // ends the program.
  std::thread sender([&] {
    uint64_t n = 0;
    while (!stop && Clock::now() - began < 120s) {
      // The total due by now, not a step per round, so a late wake-up is made good: at 5000 a
      // second, 0.5 s in, 2500 are due, and with 2400 sent the loop sends 100.
      const auto due = static_cast<uint64_t>(perSecond * std::chrono::duration<double>(Clock::now() - began).count());
      for (; n < due; ++n) {
        // A new nonce each time: no hello is a retransmission of another.
        base::PutU64(&datagram[kNonceAt], n);
        (void)forged[n % forged.size()]->SendTo(datagram, bed.at);
      }
      sent = n;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1s);
  for (int t = 0; t < trials; ++t) {
    int success = 0;
    for (int attempt = 1; attempt <= tries && success == 0; ++attempt) {
      auto fresh = bed.NewClient();
      // The socket goes from client to client, even after a failed attempt, so each new handshake
      // comes from the endpoint the server already knows. A trial records the attempt that
      // succeeded, or 0.
      fresh->socket = std::move(returning->socket);  // the same endpoint
      if (Connect(*fresh, wait, rtt)) success = attempt;
      returning = std::move(fresh);
    }
    out.returning.push_back(success);
  }
  // An address not used before, in contrast to the returning client; newcomer stays 0 if it never
  // gets in.
  auto source = bed.Source(250, 1);
  for (int attempt = 1; source && attempt <= tries && out.newcomer == 0; ++attempt) {
    auto client = bed.NewClient(*source);
    if (client && Connect(*client, wait, rtt)) out.newcomer = attempt;
  }
  stop = true;
  sender.join();
  out.sentPerSecond = static_cast<double>(sent) / std::chrono::duration<double>(Clock::now() - began).count();
  out.lastLoadLine = LastLineWith(bed.server->Log(), "handshake load");
  return out;
}

NonceMemory FillReplayRecords(Bed& bed, int sessions, size_t packets) {
  NonceMemory out;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < sessions; ++i) {
    auto source = bed.Source(60 + i / 16, 1 + i % 16);
    if (!source) return out;
    auto client = bed.NewClient(*source);
    if (!client || !client->Handshake()) return out;
    // Sessions are set up and have carried a packet before the first memory reading, so the
    // difference leaves out their setup.
    SendEmpty(*client, 1);
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(200ms);
  out.rssBeforeKiB = bed.ServerRssKiB();
  const uint64_t drops = bed.ServerDrops();
  for (auto& client : clients) SendEmpty(*client, packets);
  std::this_thread::sleep_for(300ms);
  out.rssAfterKiB = bed.ServerRssKiB();
  // Packets the kernel dropped for a full buffer never reached the server, so the memory growth
  // has to be read together with this count.
  out.drops = bed.ServerDrops() - drops;
  return out;
}

// Sends one sealed ping normally and waits for its answer, then sends the same bytes again from
// another address, after `between` more packets and an idle time. The result tells whether the
// server's traffic followed the copy.
OldPacket ReplayOldPacket(Bed& bed, size_t between, std::chrono::milliseconds idle) {
  OldPacket out;
  auto client = bed.NewClient();
  if (!client || !client->Handshake()) return out;
  const Bytes first = ip::Ping4("10.9.0.2", "10.9.0.1", 1);
  const Bytes captured = client->Seal(first);  // what an observer on the path keeps
  (void)client->socket->SendTo(captured, bed.at);
  bool answered = false;
  for (auto end = Clock::now() + 2s; !answered && Clock::now() < end;) {
    auto packet = client->ReceiveData(Left(end));
    if (!packet) break;
    auto inner = client->Open(*packet);
    answered = inner && ip::IsEchoReply4(*inner, first);
  }
  if (!answered) return out;
  const uint64_t drops = bed.ServerDrops();
  SendEmpty(*client, between);
  out.drops = bed.ServerDrops() - drops;
  std::this_thread::sleep_for(idle);

  auto source = bed.Source(9, 9);
  if (!source) return out;
  std::unique_ptr<base::UdpSocket> attacker;
  {
    auto in = bed.cli->Enter();
    if (!in) return out;
    auto opened = base::UdpSocket::Open(*source);
    if (!opened) return out;
    attacker = std::move(*opened);
  }
  const auto replayed = Clock::now();
  (void)attacker->SendTo(captured, bed.at);
  std::this_thread::sleep_for(500ms);
  out.clientAnswered = Ping(*client, 2, 1500ms);

  // Larger than the largest UDP datagram, so nothing is cut off.
  Bytes buf(70000);
  // What came meanwhile is queued: read it all, a little past the 2 s.
  for (const auto end = std::max(replayed + 2s, Clock::now() + 200ms); Clock::now() < end;) {
    base::UdpAddr from;
    auto n = attacker->Receive(buf, from, base::Clock::now() + Left(end));
    if (!n) break;
    ++out.atAttacker;
    auto packet = protocol::ParsePacket(std::span(buf).first(*n));
    if (!packet || packet->Type != protocol::PacketTypeData) continue;
    // The test holds the key: a probe is the server's echo request, anything
    // else is the client's traffic.
    auto inner = client->Open(*packet);
    // In an IPv4 packet byte 9 is the protocol, 1 for ICMP. After a 20-byte header, byte 20 is the
    // ICMP type, 8 for an echo request; 28 is both headers together. A packet that doesn't open
    // counts as downstream too.
    const bool probe = inner && inner->size() >= 28 && (*inner)[9] == 1 && (*inner)[20] == 8;
    out.downstream += !probe;
  }
  out.moved = bed.server->Log().find("moved, endpoint " + source->IpString()) != std::string::npos;
  return out;
}

}  // namespace attacks
