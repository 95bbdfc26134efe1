// The four tasks of a connected client, each on its own thread until the
// stop signal fires:
//
//   handleUDPPackets  socket -> sender check -> decode -> open -> TUN write
//   handleTUNPackets  TUN read -> seal in place -> number -> frame -> send
//   keepaliveLoop     a keepalive every 25 s
//   SessionWatch      the re-handshake when the server has gone quiet
//                     (rehandshake.cpp)
//
// The socket and the device are shared without a lock (the kernel moves one
// whole datagram or packet per call); counters and the sequence number are
// updated under the write lock of mu. No error ends a task: it logs one line,
// drops that packet and goes on. An operation that keeps failing (the device
// deleted from outside, the socket's network gone) makes its pump pause
// before the next try, up to about a second (Backoff); the stop signal ends
// a pause at once.
//
// System calls are batched where that changes nothing a peer or the host
// sees: one recvmmsg takes every datagram already queued (merged runs split
// again), the opened packets of a batch go to the TUN in as few writes as it
// takes, the TUN is drained until it would block (a super-packet arrives as
// its IP packets) and the sealed datagrams leave with one sendmmsg, runs of
// equal size as one message each.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>

#include "base/log.h"
#include "base/udp_batch.h"
#include "client/backoff.h"
#include "client/client.h"
#include "protocol/packet.h"

namespace client {
namespace {

constexpr int kBatch = 64;               // IP packets per TUN batch: a whole super-packet's worth
constexpr size_t kUDPMessages = 32;      // receive buffers of 64 KiB, each a datagram or a merged run
constexpr size_t kTUNBufferSize = 2048;  // one IP packet from the interface
// A TUN slot keeps room in front of the packet for the header and the nonce,
// so the packet is sealed where it lies and framed without a copy.
constexpr size_t kSealOffset = protocol::HeaderSize;
constexpr size_t kPlainOffset = protocol::HeaderSize + crypto::NonceSize;
constexpr size_t kTUNSlotSize = kPlainOffset + kTUNBufferSize + crypto::TagSize;

// Uninitialised on purpose: pages a slot never uses are never touched.
std::unique_ptr<uint8_t[]> Buffer(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n]); }

}  // namespace

void KivroVPNClient::handleUDPPackets(std::stop_token stop) {
  base::UdpReceiveBatch batch(*conn, kUDPMessages);
  std::vector<std::span<const uint8_t>> toTun;
  Backoff readFailures(timing_.failurePause, timing_.maxFailurePause);
  Backoff writeFailures(timing_.failurePause, timing_.maxFailurePause);

  while (!stop.stop_requested()) {
    auto received = batch.Receive(base::Clock::now() + timing_.receiveDeadline);
    if (!received) {
      if (received.error().message() != base::kTimeoutText) {
        base::Logf("UDP read error: {}", base::Wrap("read udp", received.error()).message());
        PauseUnlessStopped(readFailures.Failed(), stop);
      }
      continue;
    }
    readFailures.Succeeded();
    base::LogBatch logBatch;  // the log writer is woken once the batch is through
    int64_t counted = 0;
    toTun.clear();
    for (const base::ReceivedDatagram& d : batch.datagrams()) {
      if (d.from != serverUDP) continue;
      base::Logf("📥 Received {} bytes from UDP", d.data.size());
      auto pkt = protocol::ParsePacket(d.data);
      if (!pkt) {
        base::Logf("Failed to parse packet: {}", pkt.error().message());
        continue;
      }
      if (pkt->Type == protocol::PacketTypeData) {
        // The payload is a copy, so the datagram's own bytes take the plaintext.
        if (auto inner = handleDataPacket(pkt->SessionID, pkt->Payload, d.data.subspan(protocol::HeaderSize))) {
          toTun.push_back(*inner);
        }
      } else if (pkt->Type == protocol::PacketTypeKeepalive) {
        if (pkt->SessionID == sessionID.load(std::memory_order_relaxed)) NoteOpened();
      } else if (pkt->Type == protocol::PacketTypeHandshake) {
        (void)inbox_.Offer(d.data);  // only a waiting re-handshake keeps it
      } else if (pkt->Type == protocol::PacketTypeError) {
        // The text is the peer's: keep it from driving the reader's terminal.
        std::string_view text(reinterpret_cast<const char*>(pkt->Payload.data()), pkt->Payload.size());
        base::Logf("Server error: {}", base::EscapeControl(text));
      }
      counted += static_cast<int64_t>(d.data.size());
    }
    // One go for the batch: the TCP segments of one flow become one write.
    size_t refused = 0;
    if (!toTun.empty()) {
      tun->WriteBatch(toTun, [&refused](size_t, const base::Error& e) {
        base::Logf("Failed to write to TUN: {}", e.message());
        ++refused;
      });
    }
    if (counted > 0) {
      std::unique_lock lock(mu);
      bytesRecv += counted;
    }
    if (refused < toTun.size()) {
      writeFailures.Succeeded();
    } else if (refused > 0) {
      PauseUnlessStopped(writeFailures.Failed(), stop);
    }
  }
}

std::optional<std::span<const uint8_t>> KivroVPNClient::handleDataPacket(uint32_t packetSessionID,
                                                                         std::span<const uint8_t> payload,
                                                                         std::span<uint8_t> plain) {
  auto opened = crypto->DecryptInto(payload, packetSessionID, plain);
  if (!opened) {
    base::Logf("Failed to decrypt packet: {}", opened.error().message());
    return std::nullopt;
  }
  NoteOpened();
  return plain.first(*opened);
}

void KivroVPNClient::handleTUNPackets(std::stop_token stop) {
  auto slots = Buffer(kBatch * kTUNSlotSize);
  size_t lengths[kBatch];
  base::UdpSendBatch batch(*conn);
  auto slot = [&](int i) { return slots.get() + i * kTUNSlotSize; };
  Backoff readFailures(timing_.failurePause, timing_.maxFailurePause);
  Backoff sendFailures(timing_.failurePause, timing_.maxFailurePause);

  while (!stop.stop_requested()) {
    // The first read waits for a packet; the rest take what is queued.
    auto first = tun->Read(std::span(slot(0) + kPlainOffset, kTUNBufferSize));
    if (!first) {
      base::Logf("TUN read error: {}", first.error().message());
      PauseUnlessStopped(readFailures.Failed(), stop);
      continue;
    }
    readFailures.Succeeded();
    base::LogBatch logBatch;  // the log writer is woken once the batch has left
    lengths[0] = *first;
    int count = 1;
    while (count < kBatch) {
      auto more = tun->Read(std::span(slot(count) + kPlainOffset, kTUNBufferSize), base::Clock::time_point::min());
      if (!more) {
        if (!more.error().Has(base::kTimeoutText)) base::Logf("TUN read error: {}", more.error().message());
        break;
      }
      lengths[count++] = *more;
    }

    batch.Clear();
    // A re-handshake switches session ID, key and numbering together: never
    // in the middle of a batch.
    std::shared_lock session(sessionMu_);
    const uint32_t sessionID = this->sessionID.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      base::Logf("📤 Read {} bytes from TUN", lengths[i]);
      uint8_t* s = slot(i);
      auto sealed = crypto->EncryptInto(std::span(s + kPlainOffset, lengths[i]), sessionID,
                                        std::span(s + kSealOffset, lengths[i] + crypto::SealOverhead));
      if (!sealed) {
        base::Logf("Failed to encrypt: {}", sealed.error().message());
        continue;
      }
      uint32_t seq;
      {
        std::unique_lock lock(mu);
        seq = ++sequence;
      }
      if (*sealed > protocol::MaxPayloadSize) {
        base::Log("Failed to serialize packet: payload too large");
        continue;
      }
      protocol::WriteHeader(s, protocol::PacketTypeData, seq, sessionID, static_cast<uint16_t>(*sealed));
      batch.Add(std::span<const uint8_t>(s, protocol::HeaderSize + *sealed), serverUDP);
    }
    session.unlock();

    // Same-size datagrams leave as one message where the socket segments.
    auto sent = batch.Send([](size_t, const base::Error& e) {
      base::Logf("Failed to send packet: {}", base::Wrap("write udp", e).message());
    });
    if (sent.bytes > 0) {
      NoteDataSent();
      std::unique_lock lock(mu);
      bytesSent += sent.bytes;
    }
    if (sent.bytes > 0) {
      sendFailures.Succeeded();
    } else if (batch.size() > 0) {
      PauseUnlessStopped(sendFailures.Failed(), stop);
    }
  }
}

void KivroVPNClient::keepaliveLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  auto next = base::Clock::now() + timing_.keepaliveInterval;
  for (;;) {
    std::unique_lock lock(m);
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    next += timing_.keepaliveInterval;
    lock.unlock();
    auto datagram = protocol::NewKeepalivePacket(sessionID.load(std::memory_order_relaxed)).Serialize();
    if (datagram) (void)conn->SendTo(*datagram, serverUDP);
  }
}

}  // namespace client
