// The server's receive path: a few datagrams, each from one of four senders
// after a pause, into a session table that starts with two established
// sessions whose keys are known here. Key agreement is a cheap stand-in
// (fuzz_keys.h), so the sessions that ClientHellos open have known keys too.
// Input records:
//   [head][length, 2 bytes big-endian][datagram]...
//   head bits 0-1: sender; bits 2-6: pause before it, in 250 ms steps;
//   bit 7: the datagram's session ID becomes that of the latest ServerHello.
// (The last record takes what is left when its length runs past the end.)
//
// Whatever the table answers must be a packet that parses, of a kind that
// fits what came in: a ServerHello, carrying the agreed key, only to the
// sender of a ClientHello; an "unknown session" error only for a session it
// does not know; keepalives from its periodic tick, and probes (a keepalive
// and a data packet under the session's key that holds an echo request from
// the server's tunnel address to the session's) only to the sender or to the
// session's own endpoint. An opened packet
// only ever comes from a data packet sealed under the key of the session it
// names, is exactly what that key opens, and comes out once however often
// the datagram arrives, whatever its header says. A session owns the IPv4
// source of the first packet it let through: it never lets another source
// through, the address routes to it, and a session that loses its address
// to another has ended and lets nothing through again; it loses it only to a
// session from its handshake endpoint, from its IP address once it heard
// nothing for goneAfter, or once it heard nothing for addressHold. Session A's
// client answers every probe sent to its endpoint, as a client that is there
// does: an address A owns never changes hands but to A's own handshake
// endpoint or after addressHold of silence. A session's reply
// address moves only to the sender of a data packet that opens under its
// key with a nonce not seen before. The two known sessions stay unless one
// gave way to a new handshake (only one that never owned an address does)
// or lost its address. The table never holds more sessions than it may:
// maxSessions finished ones and maxHalfOpen beside them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "fuzz_keys.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "server/sessions.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  Bytes datagram;
  base::UdpAddr to;
};

const base::UdpAddr kSenders[] = {
    base::UdpAddr::V4(fuzzkeys::kEndpointA, 51000), base::UdpAddr::V4(fuzzkeys::kEndpointB, 51000),
    base::UdpAddr::V4(0xC6120003, 40000),            // 198.18.0.3, a stranger
    base::UdpAddr::V4(fuzzkeys::kEndpointA, 51001),  // A's address, another port
};

constexpr uint32_t kServerTunnel = 0x0A090001;  // 10.9.0.1

server::Settings SmallTable() {
  server::Settings s;
  s.maxSessions = 6;
  s.maxHalfOpen = 3;
  s.maxHalfOpenPerAddress = 2;
  s.maxHellosPerAddressPerSecond = 3;
  s.idleTimeout = std::chrono::minutes(5);  // longer than any input's pauses: A and B stay
  s.halfOpenTimeout = std::chrono::seconds(5);
  s.keepaliveAfter = std::chrono::seconds(2);
  s.serverTunnelAddress = kServerTunnel;
  return s;
}

base::Result<server::KeyAgreement> Agree(std::span<const uint8_t, 32> client) {
  if (std::all_of(client.begin(), client.end(), [](uint8_t b) { return b == 0; })) {
    return base::Fail(base::Error(server::kUnusableClientKey, base::ErrorKind::Invalid));
  }
  return server::KeyAgreement{fuzzkeys::AgreedPublic(client), fuzzkeys::AgreedSecret(client)};
}

// What `key` opens of this data packet, if anything.
std::optional<Bytes> Open(const fuzzkeys::Key& key, const protocol::Packet& p) {
  if (p.Payload.size() < crypto::SealOverhead) return std::nullopt;
  Bytes out(p.Payload.size() - crypto::SealOverhead);
  auto nonce = std::span<const uint8_t, crypto::NonceSize>(p.Payload.data(), crypto::NonceSize);
  if (!crypto::Cipher(key).Open(nonce, std::span(p.Payload).subspan(crypto::NonceSize), out.data())) {
    return std::nullopt;
  }
  return out;
}

// Names the promise that broke, for whoever runs the reproducer.
void Check(bool ok, unsigned line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "server_receive.cpp:%u: check failed\n", line);
  std::abort();
}

bool Fixed(uint32_t session) { return session == fuzzkeys::kSessionA || session == fuzzkeys::kSessionB; }

// A probe's echo request to `address`, as the session's key opened it.
bool IsProbeFor(const Bytes& inner, std::optional<uint32_t> address) {
  return address && inner.size() >= 28 && inner[0] == 0x45 && inner[9] == 1 && inner[20] == 8 &&
         base::GetU32(&inner[12]) == kServerTunnel && base::GetU32(&inner[16]) == *address;
}

// What A's host sends back: the echo reply, sealed under A's key with a
// nonce of its own.
Bytes EchoReply(const Bytes& request, uint32_t counter) {
  Bytes reply = request;
  std::copy(request.begin() + 16, request.begin() + 20, reply.begin() + 12);
  std::copy(request.begin() + 12, request.begin() + 16, reply.begin() + 16);
  reply[20] = 0;
  base::PutU16(&reply[22], 0);
  uint32_t sum = 0;
  for (size_t i = 20; i + 1 < reply.size(); i += 2) sum += uint32_t{reply[i]} << 8 | reply[i + 1];
  if (reply.size() % 2 != 0) sum += uint32_t{reply.back()} << 8;
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  base::PutU16(&reply[22], static_cast<uint16_t>(~sum));
  Bytes sealed(crypto::NonceSize + reply.size() + crypto::TagSize);
  std::fill_n(sealed.begin(), 8, 0xEC);
  base::PutU32(sealed.data() + 8, counter);
  const fuzzkeys::Key key = fuzzkeys::ServerKeyA();
  Check(crypto::Cipher(key)
            .Seal(std::span<const uint8_t, crypto::NonceSize>(sealed.data(), crypto::NonceSize), reply,
                  sealed.data() + crypto::NonceSize)
            .has_value());
  return *protocol::NewDataPacket(fuzzkeys::kSessionA, sealed).Serialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const server::Settings settings = SmallTable();
  std::vector<Sent> sent;
  auto send = [&](std::span<const uint8_t> datagram, const base::UdpAddr& to) -> base::Status {
    sent.push_back({Bytes(datagram.begin(), datagram.end()), to});
    return {};
  };
  server::SessionTable table(settings, send, Agree);
  const auto start = server::Clock::time_point() + std::chrono::hours(1);
  std::map<uint32_t, fuzzkeys::Key> keys = {{fuzzkeys::kSessionA, fuzzkeys::ServerKeyA()},
                                            {fuzzkeys::kSessionB, fuzzkeys::ServerKeyB()}};
  Check(table.AddEstablished(fuzzkeys::kSessionA, keys[fuzzkeys::kSessionA], kSenders[0], start));
  Check(table.AddEstablished(fuzzkeys::kSessionB, keys[fuzzkeys::kSessionB], kSenders[1], start));

  auto now = start;
  auto nextTick = start + settings.sweepInterval;
  uint32_t latest = 0;  // the session of the latest ServerHello
  using NonceOf = std::pair<uint32_t, Bytes>;
  std::set<NonceOf> opened;             // session and nonce of every packet let through
  std::set<NonceOf> sealed;             // and of every packet that opens under its session's key
  std::map<uint32_t, uint32_t> owned;   // session -> the tunnel address it owns
  std::map<uint32_t, uint32_t> holder;  // tunnel address -> the session that owns it
  std::set<uint32_t> ended;             // sessions that lost their address
  std::set<uint32_t> carried;           // sessions that let a packet through from an address they own
  bool aAnswers = true;                 // A's host has answered every probe
  uint32_t answerCount = 0;
  auto route = [&](uint32_t address) {
    std::optional<uint32_t> destination = address;
    std::shared_ptr<server::Session> out;
    table.Route(std::span(&destination, 1), std::span(&out, 1));
    return out;
  };
  std::span<const uint8_t> rest(data, size);
  for (int record = 0; record < 8 && rest.size() >= 3; ++record) {
    const uint8_t head = rest[0];
    const size_t length = std::min<size_t>(base::GetU16(rest.data() + 1), rest.size() - 3);
    Bytes datagram(rest.begin() + 3, rest.begin() + 3 + static_cast<ptrdiff_t>(length));
    rest = rest.subspan(3 + length);
    const base::UdpAddr& from = kSenders[head & 3];
    if ((head & 0x80) && latest != 0 && datagram.size() >= protocol::HeaderSize) {
      base::PutU32(datagram.data() + 10, latest);
    }
    now += std::chrono::milliseconds(250) * ((head >> 2) & 0x1F);
    if (now >= nextTick) {
      sent.clear();
      table.Tick(now);
      nextTick = now + settings.sweepInterval;
      for (const Sent& s : sent) {
        auto p = protocol::ParsePacket(s.datagram);
        Check(p && p->Type == protocol::PacketTypeKeepalive && p->Payload.empty() && keys.contains(p->SessionID));
      }
    }

    auto parsed = protocol::ParsePacket(datagram);
    const bool isData = parsed && parsed->Type == protocol::PacketTypeData && keys.contains(parsed->SessionID);
    const auto expected = isData ? Open(keys[parsed->SessionID], *parsed) : std::nullopt;
    const NonceOf nonce =
        expected
            ? NonceOf(parsed->SessionID, Bytes(parsed->Payload.begin(), parsed->Payload.begin() + crypto::NonceSize))
            : NonceOf();
    const bool fresh = expected && !sealed.contains(nonce);
    std::map<uint32_t, base::UdpAddr> endpoints;  // of the sessions that own an address
    struct Held {
      base::UdpAddr endpoint, handshakeEndpoint;
      server::Clock::time_point lastDataIn, lastSeen;
    };
    std::map<uint32_t, Held> held;  // the same sessions as they were before this datagram
    for (const auto& [address, session] : holder) {
      if (auto s = route(address)) {
        endpoints.emplace(s->id, s->Endpoint());
        held.emplace(s->id, Held{s->Endpoint(), s->handshakeEndpoint, s->lastDataIn, s->lastSeen});
      }
    }

    sent.clear();
    auto inner = table.Receive(datagram, from, now);
    Check(table.Size() <= settings.maxSessions + settings.maxHalfOpen);
    if (expected) sealed.insert(nonce);

    if (inner) {
      Check(expected && std::equal(inner->begin(), inner->end(), expected->begin(), expected->end()));
      Check(opened.insert(nonce).second);
      Check(!ended.contains(parsed->SessionID));
      if (inner->size() >= 20 && (*inner)[0] >> 4 == 4) {
        const uint32_t source = base::GetU32(inner->data() + 12);
        auto mine = owned.find(parsed->SessionID);
        if (mine != owned.end()) {
          Check(mine->second == source);
        } else {
          auto before = holder.find(source);
          if (before != holder.end() && before->second != parsed->SessionID) {
            // Taken over: from the old session's handshake endpoint, from its
            // IP address after it heard nothing for goneAfter (a probe went
            // unanswered), or after it heard nothing for addressHold; from A,
            // whose client answers, never by the second.
            auto old = held.find(before->second);
            auto claimant = route(source);
            Check(old != held.end() && claimant);
            const Held& o = old->second;
            const base::UdpAddr at = claimant->Endpoint();
            const bool inPlace = at == claimant->handshakeEndpoint;
            const bool sameSocket = inPlace && at == o.handshakeEndpoint;
            const bool gone = inPlace && at.ip == o.endpoint.ip && now - o.lastSeen >= settings.goneAfter &&
                              !(before->second == fuzzkeys::kSessionA && aAnswers);
            Check(sameSocket || gone || now - o.lastSeen >= settings.addressHold);
            ended.insert(before->second);
          }
          owned[parsed->SessionID] = source;
          holder[source] = parsed->SessionID;
        }
        carried.insert(parsed->SessionID);
        auto to = route(source);
        Check(to && to->id == parsed->SessionID);
      }
    }
    for (const auto& [session, endpoint] : endpoints) {
      auto s = route(owned[session]);
      if (!s || s->id != session || s->Endpoint() == endpoint) continue;
      Check(fresh && parsed->SessionID == session && s->Endpoint() == from);
    }
    std::vector<Bytes> answers;  // A's host's answers to the probes sent to A's endpoint
    for (const Sent& s : sent) {
      auto p = protocol::ParsePacket(s.datagram);
      Check(p && parsed);
      if (p->Type == protocol::PacketTypeKeepalive || p->Type == protocol::PacketTypeData) {
        // A probe: for a known session, to the sender or to its own endpoint.
        const uint32_t id = p->SessionID;
        Check(keys.contains(id) &&
              p->Payload.size() == (p->Type == protocol::PacketTypeData ? 36 + crypto::SealOverhead : 0u));
        auto endpoint = endpoints.find(id);
        Check(s.to == from || (endpoint != endpoints.end() && s.to == endpoint->second));
        if (p->Type == protocol::PacketTypeKeepalive) continue;
        auto request = Open(keys[id], *p);
        auto mine = owned.find(id);
        Check(request && IsProbeFor(*request, mine != owned.end() ? std::optional(mine->second) : std::nullopt));
        if (id == fuzzkeys::kSessionA && endpoint != endpoints.end() && s.to == endpoint->second) {
          answers.push_back(EchoReply(*request, ++answerCount));
        }
        continue;
      }
      Check(s.to == from && !inner);
      if (p->Type == protocol::PacketTypeHandshake) {
        auto hello = protocol::ParseHandshakePayload(parsed->Payload);
        Check(parsed->Type == protocol::PacketTypeHandshake && parsed->SessionID == 0 && hello &&
              hello->Type == protocol::HandshakeTypeClientHello);
        auto client = std::span<const uint8_t, 32>(hello->PublicKey);
        auto answer = protocol::ParseHandshakePayload(p->Payload);
        Check(answer && answer->Type == protocol::HandshakeTypeServerHello && p->SessionID != 0 &&
              !Fixed(p->SessionID) && std::ranges::equal(answer->PublicKey, fuzzkeys::AgreedPublic(client)));
        keys[p->SessionID] = fuzzkeys::AgreedSecret(client);
        latest = p->SessionID;
      } else {
        Check(p->Type == protocol::PacketTypeError);
        const uint32_t id = p->SessionID;
        Check(id == parsed->SessionID && !(Fixed(id) && carried.contains(id) && !ended.contains(id)) &&
              std::string_view(reinterpret_cast<const char*>(p->Payload.data()), p->Payload.size()) ==
                  "unknown session");
      }
    }
    // A's host answers, from where the probe went; an answer the table does
    // not take (its nonce came from the input already) ends the promise.
    for (Bytes& answer : answers) {
      auto a = route(owned[fuzzkeys::kSessionA]);
      auto p = protocol::ParsePacket(answer);
      sealed.insert(NonceOf(fuzzkeys::kSessionA, Bytes(p->Payload.begin(), p->Payload.begin() + crypto::NonceSize)));
      Check(a && !table.Receive(answer, a->Endpoint(), now));
      aAnswers = aAnswers && a->lastSeen == now;
    }
  }
  return 0;
}
