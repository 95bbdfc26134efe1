/*
 * A worker thread stores incoming datagrams and runs the handler on them, while the test thread
 * reads the record, swaps the handler or sends. The record, the marker and the handler are shared
 * between the two under mu_. ServerHello has to run before DataPacket for the same session,
 * because it stores the key that DataPacket seals with.
 */
#include "fake_server.h"

#include <gtest/gtest.h>

namespace client::testing {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so several servers can run in one test. The thread
// starts last, once the socket and address are set; if the open fails there is no thread, which
// the destructor allows for.
FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
  auto s = base::UdpSocket::Open(base::UdpAddr::V4(0x7f000001, 0));
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return;
  }
  socket_ = std::move(*s);
  addr_ = *socket_->LocalAddr();
  thread_ = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  if (socket_) socket_->Close();
  if (thread_.joinable()) thread_.join();
}

void FakeServer::Run() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    base::UdpAddr from;
    // The 50 ms deadline bounds how long the loop goes without looking at stop_.
    auto n = socket_->Receive(buf, from, base::Clock::now() + 50ms);
    if (!n) continue;
    std::vector<uint8_t> datagram(buf.begin(), buf.begin() + static_cast<long>(*n));
    // Copied under the lock but called after its release, so a handler may itself call Received or
    // SetHandler, which take the same mutex.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Without the empty check, an empty datagram would equal the unset marker and go unrecorded.
      if (!marker_.empty() && datagram == marker_) {
        markerSeen_ = true;
        continue;
      }
      received_.push_back(datagram);
      handler = handler_;
    }
    if (handler) handler(*this, datagram, from);
  }
}

void FakeServer::Send(const std::vector<uint8_t>& datagram, const base::UdpAddr& to) {
  ASSERT_TRUE(socket_->SendTo(datagram, to).has_value());
}

std::vector<std::vector<uint8_t>> FakeServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FakeServer::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  auto until = base::Clock::now() + limit;
  while (base::Clock::now() < until) {
    if (Received().size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::optional<std::vector<std::vector<uint8_t>>> FakeServer::ReceivedSoFar() {
  static std::atomic<uint32_t> count{0};
  const std::string text = "kivro test marker " + std::to_string(++count);
  {
    std::lock_guard lock(mu_);
    // Set before the marker is sent, or Run could record it as an ordinary datagram. The number in
    // the text keeps a late marker from an earlier call from ending this one.
    marker_.assign(text.begin(), text.end());
    markerSeen_ = false;
  }
  auto sender = base::UdpSocket::Open(base::UdpAddr::V4(0x7f000001, 0));
  if (!sender || !(*sender)->SendTo(std::vector<uint8_t>(text.begin(), text.end()), addr_)) return std::nullopt;
  for (auto until = base::Clock::now() + 5s; base::Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    std::lock_guard lock(mu_);
    if (markerSeen_) {
      marker_.clear();
      return received_;
    }
  }
  return std::nullopt;
}

void FakeServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<uint8_t> FakeServer::ServerHello(uint32_t sessionID, const std::vector<uint8_t>& clientHelloDatagram) {
  auto pkt = protocol::ParsePacket(clientHelloDatagram);
  EXPECT_TRUE(pkt.has_value());
  auto hello = protocol::ParseHandshakePayload(pkt->Payload);
  EXPECT_TRUE(hello.has_value());
  auto priv = crypto::GeneratePrivateKey();
  auto pub = crypto::PublicKey(*priv);
  auto shared = crypto::SharedSecret(*priv, hello->PublicKey);
  EXPECT_TRUE(shared.has_value());
  EXPECT_TRUE(keys_.SetSessionKey(sessionID, *shared).has_value());
  protocol::HandshakePayload reply;
  reply.Type = protocol::HandshakeTypeServerHello;
  reply.PublicKey = *pub;
  reply.ProtocolVer = 1;
  reply.CipherSuites = {1};
  return *protocol::NewHandshakePacket(sessionID, reply.Serialize()).Serialize();
}

std::vector<uint8_t> FakeServer::DataPacket(uint32_t sessionID, uint32_t sequence, const std::vector<uint8_t>& ip) {
  auto sealed = keys_.Encrypt(ip, sessionID);
  EXPECT_TRUE(sealed.has_value());
  auto pkt = protocol::NewDataPacket(sessionID, *sealed);
  pkt.Sequence = sequence;
  return *pkt.Serialize();
}

FakeServer::Handler AcceptHandshake(uint32_t sessionID) {
  return [sessionID](FakeServer& server, const std::vector<uint8_t>& datagram, const base::UdpAddr& from) {
    auto pkt = protocol::ParsePacket(datagram);
    // A ClientFinish is a handshake packet too; without the message type check it would draw a
    // second ServerHello and a new key.
    if (!pkt || pkt->Type != protocol::PacketTypeHandshake || pkt->Payload.empty() ||
        pkt->Payload[0] != protocol::HandshakeTypeClientHello) {
      return;
    }
    server.Send(server.ServerHello(sessionID, datagram), from);
  };
}

}  // namespace client::testing
