// A scripted VPN client for the server's tests: handshake, sealed data,
// keepalives and raw answers, all by hand so every byte can be checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/udp.h"
#include "crypto/manager.h"
#include "crypto/x25519.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "support/ip_packet.h"

namespace servertest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A data packet of `session`: inner sealed under a fresh random nonce,
// numbered `sequence`.
inline Bytes SealData(const crypto::Cipher& cipher, uint32_t session, uint32_t sequence, const Bytes& inner) {
  Bytes sealed(crypto::NonceSize + inner.size() + crypto::TagSize);
  auto nonce = std::span<uint8_t, crypto::NonceSize>(sealed.data(), crypto::NonceSize);
  EXPECT_TRUE(crypto::RandomNonce(nonce));
  EXPECT_TRUE(cipher.Seal(nonce, inner, sealed.data() + crypto::NonceSize));
  auto packet = protocol::NewDataPacket(session, sealed);
  packet.Sequence = sequence;
  return *packet.Serialize();
}

constexpr uint32_t kLoopback = 0x7f000001;

constexpr uint32_t Ip(int a, int b, int c, int d) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  return base::GetU32(bytes);
}

// What a host does with an IPv4 echo request for it: the echo reply
// (addresses swapped, the same identifier, sequence and data); nothing for
// any other packet.
inline std::optional<Bytes> EchoReplyTo(const Bytes& request) {
  if (request.size() < 28 || request[0] != 0x45 || request[9] != 1 || request[20] != 8) return std::nullopt;
  Bytes reply = request;
  std::copy(request.begin() + 16, request.begin() + 20, reply.begin() + 12);
  std::copy(request.begin() + 12, request.begin() + 16, reply.begin() + 16);
  reply[20] = 0;  // echo reply
  base::PutU16(&reply[22], 0);
  base::PutU16(&reply[22], static_cast<uint16_t>(~testsupport::ip::PlainSum(reply.data() + 20, reply.size() - 20)));
  return reply;
}

class Client {
 public:
  // local: where the client's socket is bound (loopback, any port, by default);
  // publicKey: sent instead of the client's own (to try bad keys).
  explicit Client(const base::UdpAddr& server, std::optional<crypto::X25519Key> publicKey = std::nullopt,
                  base::UdpAddr local = base::UdpAddr::V4(kLoopback, 0))
      : server_(server) {
    auto opened = base::UdpSocket::Open(local);
    EXPECT_TRUE(opened) << opened.error().message();
    socket = std::move(*opened);
    privateKey_ = *crypto::GeneratePrivateKey();
    auto pub = publicKey ? *publicKey : *crypto::PublicKey(privateKey_);
    auto hello = protocol::NewClientHello(pub);
    hello_ = *protocol::NewHandshakePacket(0, hello->Serialize()).Serialize();
  }

  // Sends the ClientHello; the raw answer, if one comes within `limit`.
  std::optional<Bytes> Hello(std::chrono::milliseconds limit = 2s) {
    EXPECT_TRUE(socket->SendTo(hello_, server_));
    return ReceiveRaw(limit);
  }

  // ClientHello, ServerHello, key, ClientFinish. Anything else that comes
  // first (keepalives and data of an older session on the same socket) is
  // passed over until `limit`. `finishAfter` stands for a long path: what
  // its round trip adds, as the server sees it, between its ServerHello and
  // the ClientFinish.
  bool Handshake(std::chrono::milliseconds limit = 2s, std::chrono::milliseconds finishAfter = 0ms) {
    const auto end = base::Clock::now() + limit;
    std::optional<protocol::Packet> packet;
    for (auto answer = Hello(limit); answer; answer = ReceiveRaw(RemainingUntil(end))) {
      auto parsed = protocol::ParsePacket(*answer);
      if (parsed && parsed->Type == protocol::PacketTypeHandshake) {
        packet = std::move(*parsed);
        break;
      }
      if (base::Clock::now() >= end) break;
    }
    if (!packet) return false;
    auto message = protocol::ParseHandshakePayload(packet->Payload);
    if (!message) return false;
    auto secret = crypto::SharedSecret(privateKey_, std::span<const uint8_t, 32>(message->PublicKey));
    if (!secret) return false;
    session = packet->SessionID;
    cipher = std::make_unique<crypto::Cipher>(std::span<const uint8_t, 32>(*secret));
    auto finish = protocol::NewClientFinish();
    if (finishAfter > 0ms) std::this_thread::sleep_for(finishAfter);
    return socket->SendTo(*protocol::NewHandshakePacket(session, finish->Serialize()).Serialize(), server_).has_value();
  }

  Bytes Seal(const Bytes& inner) { return SealData(*cipher, session, ++sequence_, inner); }

  void SendData(const Bytes& inner, base::UdpSocket* from = nullptr) {
    ASSERT_TRUE((from ? from : socket.get())->SendTo(Seal(inner), server_));
  }

  void SendKeepalive() { ASSERT_TRUE(socket->SendTo(*protocol::NewKeepalivePacket(session).Serialize(), server_)); }

  std::optional<Bytes> ReceiveRaw(std::chrono::milliseconds limit, base::UdpSocket* on = nullptr) {
    Bytes buf(70000);
    auto n = (on ? on : socket.get())->ReceiveFrom(buf, server_, base::Clock::now() + limit);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }

  std::optional<protocol::Packet> Receive(std::chrono::milliseconds limit = 2s, base::UdpSocket* on = nullptr) {
    auto raw = ReceiveRaw(limit, on);
    if (!raw) return std::nullopt;
    auto packet = protocol::ParsePacket(*raw);
    if (!packet) return std::nullopt;
    return *packet;
  }

  // A data packet's inner IP packet.
  std::optional<Bytes> Open(const protocol::Packet& packet) {
    if (packet.Type != protocol::PacketTypeData || packet.Payload.size() < crypto::SealOverhead) return std::nullopt;
    Bytes inner(packet.Payload.size() - crypto::SealOverhead);
    auto nonce = std::span<const uint8_t, crypto::NonceSize>(packet.Payload.data(), crypto::NonceSize);
    auto sealed = std::span<const uint8_t>(packet.Payload).subspan(crypto::NonceSize);
    if (!cipher->Open(nonce, sealed, inner.data())) return std::nullopt;
    return inner;
  }

  // The next data packet (keepalives and the server's probes passed over;
  // its host answers the probes' echo requests from the socket they came to).
  std::optional<protocol::Packet> ReceiveData(std::chrono::milliseconds limit = 2s, base::UdpSocket* on = nullptr) {
    const auto end = base::Clock::now() + limit;
    for (auto now = base::Clock::now(); now < end; now = base::Clock::now()) {
      auto packet = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), on);
      if (!packet) return std::nullopt;
      if (packet->Type != protocol::PacketTypeData) continue;
      auto inner = Open(*packet);
      if (auto reply = inner ? EchoReplyTo(*inner) : std::nullopt) {
        SendData(*reply, on);
        continue;
      }
      return packet;
    }
    return std::nullopt;
  }

  static std::chrono::milliseconds RemainingUntil(base::Clock::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Clock::now()), 1ms);
  }

  std::unique_ptr<base::UdpSocket> socket;
  std::unique_ptr<crypto::Cipher> cipher;
  uint32_t session = 0;

 private:
  base::UdpAddr server_;
  crypto::X25519Key privateKey_{};
  Bytes hello_;
  uint32_t sequence_ = 0;
};

}  // namespace servertest
