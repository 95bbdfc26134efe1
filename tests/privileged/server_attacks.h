// Attacks on the reference server, driven against the real program from a
// client namespace. Each returns what it saw, so that the privileged tests
// check the figures and kivro_server_attacks prints them for any build of
// the server (an older one too: the wire format is the same).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/udp.h"
#include "server/test_client.h"
#include "support/netns.h"

namespace attacks {

using namespace std::chrono_literals;

// The server program in one namespace and the clients in another, joined
// by a veth pair (server 198.18.<subnet>.1, the real client .2). 198.19.0.0/16
// is routed to the client end, so the client side can send from many
// addresses, each 198.19.<net>.0/24 a network of its own as far as the
// server counts. Declared members go in reverse: the server stops first.
struct Bed {
  std::unique_ptr<netns::Namespace> srv, cli;
  netns::Link link;
  std::unique_ptr<netns::Process> server;
  base::UdpAddr at;  // the server's UDP address

  // The namespaces and the server (`serverBin` with its tunnel address
  // 10.9.0.1/24 and `flags`), once it says it listens.
  [[nodiscard]] base::Status Init(int subnet, const std::string& serverBin, const netns::Argv& flags = {});
  // 198.19.<net>.<host> added to the client end.
  [[nodiscard]] base::Result<base::UdpAddr> Source(int net, int host);
  // A scripted client in the client namespace, its socket bound to `local`
  // (the link's client address by default).
  std::unique_ptr<servertest::Client> NewClient(std::optional<base::UdpAddr> local = std::nullopt);
  // The server program's own process (under `timeout`), its resident set
  // in KiB (0 when it cannot be read).
  pid_t ServerPid() const;
  long ServerRssKiB() const;
  // Datagrams the server namespace's kernel dropped for a full socket buffer.
  uint64_t ServerDrops() const;
};

// One attempt of a real client: handshake (the ServerHello within `wait`,
// the ClientFinish `rtt` later, as over a path with that round trip), then
// a ping 10.9.0.2 -> 10.9.0.1 through the tunnel, its reply within `wait`.
bool Connect(servertest::Client& client, std::chrono::milliseconds wait, std::chrono::milliseconds rtt = 0ms);

// `count` empty data packets (no IPv4 inside: sealed nothing), paced so that
// the server's socket buffer keeps up.
void SendEmpty(servertest::Client& client, size_t count);

// Attack 2: the table filled from `addresses` addresses (a /24 each), `each`
// sessions an address, every one a finished handshake and one empty data
// packet. Then a real client from the link address tries up to `tries`
// times to connect.
struct TableFill {
  int sessions = 0;  // flood sessions that got a ServerHello
  int attempts = 0;  // of the real client, until it connected (or all of them)
  bool connected = false;
};
TableFill FillTable(Bed& bed, int addresses, int each, int tries);

// Attack 3: forged ClientHellos from `sources` addresses (16 of each of
// sources/16 /24s), `perSecond` in all, while a returning client (it
// carried data before the flood began) handshakes again from the same
// socket `trials` times, and then a client the server never heard from
// connects once. Attempts are of `wait` each, at most `tries` per trial,
// both clients `rtt` away (see Connect).
struct HelloFlood {
  double sentPerSecond = 0;    // forged hellos actually sent
  std::vector<int> returning;  // attempts per trial, 0 when none succeeded
  int newcomer = 0;            // attempts of the new client, 0 when none succeeded
  std::string lastLoadLine;    // the server's last "handshake load" line
};
HelloFlood FloodHellos(Bed& bed, int sources, int perSecond, int trials, int tries, std::chrono::milliseconds wait,
                       std::chrono::milliseconds rtt);

// Attack 4: `sessions` sessions each sending `packets` empty data packets;
// the server's resident set before and after.
struct NonceMemory {
  long rssBeforeKiB = 0, rssAfterKiB = 0;
  uint64_t drops = 0;
};
NonceMemory FillReplayRecords(Bed& bed, int sessions, size_t packets);

// Attack 5: a client pings, sends `between` more (empty) data packets and
// goes idle for `idle`; its first ping's datagram is then sent again from
// a new address (198.19.9.9); half a second later the client pings again.
struct OldPacket {
  bool moved = false;           // the server logged a move to the new address
  int atAttacker = 0;           // datagrams the new address received within 2 s
  int downstream = 0;           // of them, the client's traffic (not a probe)
  bool clientAnswered = false;  // the client's ping right after got its reply
  uint64_t drops = 0;
};
OldPacket ReplayOldPacket(Bed& bed, size_t between, std::chrono::milliseconds idle);

}  // namespace attacks
