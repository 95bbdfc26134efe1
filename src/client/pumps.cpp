// The three tasks of a connected client, each on its own thread until the
// stop signal fires:
//
//   handleUDPPackets  socket -> sender check -> decode -> open -> TUN write
//   handleTUNPackets  TUN read -> seal in place -> number -> frame -> send
//   keepaliveLoop     a keepalive every 25 s
//   sessionWatch      the re-handshake when the server has gone quiet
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
// sees: recvmmsg takes every datagram already queued, the TUN is drained
// until it would block and the sealed datagrams leave with one sendmmsg.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>

#include "base/log.h"
#include "client/backoff.h"
#include "client/client.h"
#include "protocol/packet.h"

namespace client {
namespace {

constexpr int kBatch = 32;
constexpr size_t kUDPBufferSize = 65536;  // any datagram fits whole
constexpr size_t kTUNBufferSize = 2048;   // one IP packet from the interface
// A TUN slot keeps room in front of the packet for the header and the nonce,
// so the packet is sealed where it lies and framed without a copy.
constexpr size_t kSealOffset = protocol::HeaderSize;
constexpr size_t kPlainOffset = protocol::HeaderSize + crypto::NonceSize;
constexpr size_t kTUNSlotSize = kPlainOffset + kTUNBufferSize + crypto::TagSize;

// Uninitialised on purpose: pages a slot never uses are never touched.
std::unique_ptr<uint8_t[]> Buffer(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n]); }

}  // namespace

void KivroVPNClient::handleUDPPackets(std::stop_token stop) {
  auto buffers = Buffer(kBatch * kUDPBufferSize);
  std::vector<uint8_t> plain(kUDPBufferSize);
  mmsghdr msgs[kBatch] = {};
  iovec iovs[kBatch] = {};
  sockaddr_storage senders[kBatch] = {};
  Backoff readFailures(timing_.failurePause, timing_.maxFailurePause);
  Backoff writeFailures(timing_.failurePause, timing_.maxFailurePause);

  while (!stop.stop_requested()) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers.get() + i * kUDPBufferSize, kUDPBufferSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &senders[i];
      msgs[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
    auto received = conn->fd().Do(POLLIN, base::Clock::now() + timing_.receiveDeadline,
                                  [&](int fd) { return recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr); });
    if (!received) {
      if (received.error().message() != base::kTimeoutText) {
        base::Logf("UDP read error: {}", base::Wrap("read udp", received.error()).message());
        PauseUnlessStopped(readFailures.Failed(), stop);
      }
      continue;
    }
    readFailures.Succeeded();
    int64_t counted = 0;
    int written = 0, refused = 0;
    for (size_t i = 0; i < *received; ++i) {
      if (base::UdpAddr::FromSockaddr(senders[i]) != serverUDP) continue;
      std::span<const uint8_t> datagram(buffers.get() + i * kUDPBufferSize, msgs[i].msg_len);
      base::Logf("📥 Received {} bytes from UDP", datagram.size());
      auto pkt = protocol::ParsePacket(datagram);
      if (!pkt) {
        base::Logf("Failed to parse packet: {}", pkt.error().message());
        continue;
      }
      if (pkt->Type == protocol::PacketTypeData) {
        if (handleDataPacket(pkt->SessionID, pkt->Payload, plain)) {
          ++written;
        } else {
          ++refused;
        }
      } else if (pkt->Type == protocol::PacketTypeKeepalive) {
        if (pkt->SessionID == sessionID.load(std::memory_order_relaxed)) noteOpened();
      } else if (pkt->Type == protocol::PacketTypeHandshake) {
        (void)inbox_.Offer(datagram);  // only a waiting re-handshake keeps it
      } else if (pkt->Type == protocol::PacketTypeError) {
        // The text is the peer's: keep it from driving the reader's terminal.
        std::string_view text(reinterpret_cast<const char*>(pkt->Payload.data()), pkt->Payload.size());
        base::Logf("Server error: {}", base::EscapeControl(text));
      }
      counted += static_cast<int64_t>(datagram.size());
    }
    if (counted > 0) {
      std::unique_lock lock(mu);
      bytesRecv += counted;
    }
    if (written > 0) {
      writeFailures.Succeeded();
    } else if (refused > 0) {
      PauseUnlessStopped(writeFailures.Failed(), stop);
    }
  }
}

bool KivroVPNClient::handleDataPacket(uint32_t packetSessionID, std::span<const uint8_t> payload,
                                      std::vector<uint8_t>& plain) {
  auto opened = crypto->DecryptInto(payload, packetSessionID, plain);
  if (!opened) {
    base::Logf("Failed to decrypt packet: {}", opened.error().message());
    return true;
  }
  noteOpened();
  if (auto written = tun->Write(std::span(plain).first(*opened)); !written) {
    base::Logf("Failed to write to TUN: {}", written.error().message());
    return false;
  }
  return true;
}

void KivroVPNClient::handleTUNPackets(std::stop_token stop) {
  auto slots = Buffer(kBatch * kTUNSlotSize);
  size_t lengths[kBatch];
  mmsghdr msgs[kBatch] = {};
  iovec iovs[kBatch] = {};
  sockaddr_storage server{};
  socklen_t serverLen = serverUDP.ToSockaddr(server);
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
    lengths[0] = *first;
    int count = 1;
    while (count < kBatch) {
      uint8_t* dst = slot(count) + kPlainOffset;
      auto more = tun->device().Do(POLLIN, base::Clock::time_point::min(),
                                   [&](int fd) { return read(fd, dst, kTUNBufferSize); });
      if (!more) {
        if (more.error().message() != base::kTimeoutText) {
          base::Logf("TUN read error: {}", base::Wrap("read tun", more.error()).message());
        }
        break;
      }
      lengths[count++] = *more;
    }

    int ready = 0;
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
      iovs[ready] = {s, protocol::HeaderSize + *sealed};
      msgs[ready].msg_hdr = {};
      msgs[ready].msg_hdr.msg_iov = &iovs[ready];
      msgs[ready].msg_hdr.msg_iovlen = 1;
      msgs[ready].msg_hdr.msg_name = &server;
      msgs[ready].msg_hdr.msg_namelen = serverLen;
      ++ready;
    }
    session.unlock();

    int64_t sent = 0;
    for (int next = 0; next < ready;) {
      auto n = conn->fd().Do(POLLOUT, std::nullopt, [&](int fd) { return sendmmsg(fd, msgs + next, ready - next, 0); });
      if (!n) {
        // The first datagram of the rest failed: report it and go on with the others.
        base::Logf("Failed to send packet: {}", base::Wrap("write udp", n.error()).message());
        if (n.error().message() == base::kClosedText) break;  // the rest would fail alike
        ++next;
        continue;
      }
      for (size_t k = 0; k < *n; ++k) sent += static_cast<int64_t>(iovs[next + k].iov_len);
      next += static_cast<int>(*n);
    }
    if (sent > 0) {
      noteDataSent();
      std::unique_lock lock(mu);
      bytesSent += sent;
    }
    if (sent > 0) {
      sendFailures.Succeeded();
    } else if (ready > 0) {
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
