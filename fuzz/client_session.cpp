// The client's session core driven by arbitrary steps, with a server inside
// the target that answers with real X25519, and the owner's data path
// sealing packets with whatever session is installed. Input: one step per
// byte (low 3 bits the step, high 5 bits its argument):
//   0 time passes (argument x 250 ms)     4 any datagram (argument bytes follow)
//   1 data sent                           5 a keepalive (of the session or not)
//   2 something opened                    6 the owner seals a data packet
//   3 a ServerHello for the newest hello  7 the next send fails, or (arg 31) Stop
//
// Whatever leaves must parse and be a ClientHello (session 0), a ClientFinish
// naming the session a ServerHello just gave, or a 16-byte keepalive of the
// current session. install() is called only with the session ID of a
// ServerHello just received and the key both ends agree on. Every sealed
// data packet opens under the key installed for the ID in its header: never
// sealed under one session and framed with another's ID. After Stop nothing
// leaves at all (the owner may send one keepalive already on its way).
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "client/current_session.h"
#include "client/session_core.h"
#include "crypto/x25519.h"
#include "datapath/datapath.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

void Require(bool ok) {
  if (!ok) std::abort();
}

crypto::X25519Key ServerKey() {
  crypto::X25519Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::X25519Key serverKey = ServerKey();
  static const crypto::X25519Key serverPublic = *crypto::PublicKey(serverKey);

  client::Timing timing;
  timing.maxRetries = 3;
  timing.keepaliveInterval = 2s;
  timing.rehandshakeAfter = 3s;
  timing.rehandshakeBackoff = 1s;
  timing.rehandshakeBackoffMax = 4s;

  client::CurrentSession current;
  std::map<uint32_t, crypto::X25519Key> keys;  // every key installed, by session
  std::optional<crypto::X25519Key> agreed;     // what the server derived from the newest hello
  std::optional<uint32_t> answered;            // the session ID of the ServerHello being handled
  bool failNext = false, stopped = false;
  uint8_t privateSeed = 0;

  client::CorePorts ports;
  ports.privateKey = [&]() -> base::Result<crypto::X25519Key> {
    crypto::X25519Key k{};
    k.fill(++privateSeed);
    return k;
  };
  std::unique_ptr<client::SessionCore> core;
  ports.send = [&](std::span<const uint8_t> d) -> base::Status {
    Require(!stopped);
    auto p = protocol::ParsePacket(d);
    Require(p.has_value());
    if (p->Type == protocol::PacketTypeKeepalive) {
      Require(d.size() == protocol::HeaderSize && p->SessionID == core->sessionID());
    } else {
      Require(p->Type == protocol::PacketTypeHandshake);
      auto m = protocol::ParseHandshakePayload(p->Payload);
      Require(m.has_value());
      if (m->Type == protocol::HandshakeTypeClientHello) {
        Require(p->SessionID == 0);
        agreed = *crypto::SharedSecret(serverKey, m->PublicKey);
      } else {
        Require(m->Type == protocol::HandshakeTypeClientFinish && answered && p->SessionID == *answered);
      }
    }
    if (failNext) {
      failNext = false;
      return base::Fail("write udp: network is unreachable");
    }
    return {};
  };
  ports.install = [&](uint32_t id, std::span<const uint8_t, crypto::KeySize> key) {
    Require(answered && id == *answered && agreed && std::equal(key.begin(), key.end(), agreed->begin()));
    std::copy(key.begin(), key.end(), keys[id].begin());
    current.Replace(std::make_shared<client::Session>(id, std::make_shared<const crypto::Cipher>(key)));
  };
  core = std::make_unique<client::SessionCore>(timing, "198.18.0.1:51820", std::move(ports));

  auto now = client::Clock::time_point(1h);
  core->BeginHandshake(now);
  bool started = false;
  datapath::SendSlots slots(1, 64);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t step = data[i] & 7, arg = data[i] >> 3;
    switch (step) {
      case 0:
        now += arg * 250ms;
        core->Tick(now);
        break;
      case 1:
        core->NoteDataSent(now);
        break;
      case 2:
        core->NoteHeard();
        break;
      case 3: {
        auto hello = protocol::NewServerHello(serverPublic);
        answered = arg % 4;  // a few IDs, so that a re-handshake may get the same one again
        core->Receive(*protocol::NewHandshakePacket(*answered, hello->Serialize()).Serialize(), now);
        answered.reset();
        break;
      }
      case 4: {
        Bytes d(data + i + 1, data + std::min(size, i + 1 + arg));
        i += d.size();
        core->Receive(d, now);
        break;
      }
      case 5:
        core->Receive(*protocol::NewKeepalivePacket(arg & 1 ? core->sessionID() : arg).Serialize(), now);
        break;
      case 6:
        current.With([&](client::Session* s) {
          if (s == nullptr) return;
          slots.Clear();
          auto room = slots.Room();
          std::fill_n(room.begin(), 20, arg);
          slots.Add(20);
          auto sealed = slots.Seal(0, *s->cipher, s->id, s->numbering);
          Require(sealed.has_value());
          Bytes datagram(sealed->begin(), sealed->end());
          auto p = protocol::ParseView(datagram);
          Require(p && keys.contains(p->SessionID));
          crypto::Cipher opener(keys[p->SessionID]);
          auto inner =
              datapath::OpenInPlace(&opener, std::span(datagram).subspan(protocol::HeaderSize, p->Payload.size()));
          Require(inner && inner->size() == 20 && (*inner)[0] == arg);
        });
        break;
      case 7:
        if (arg == 31) {
          core->Stop();
          stopped = true;
        } else {
          failNext = true;
        }
        break;
    }
    if (!started && core->outcome() && core->outcome()->has_value()) {
      core->Started(now);
      started = true;
    }
    Require(current.Get() == nullptr || current.Get()->id == core->sessionID());
  }
  return 0;
}
