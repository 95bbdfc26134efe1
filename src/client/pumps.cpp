// The three tasks of a connected client, each on its own thread until the
// stop signal fires:
//
//   handleUDPPackets  socket -> sender check -> decode once -> open in place
//                     under the session core's rule -> TUN write;
//                     keepalives and handshake answers go to the core
//   handleTUNPackets  TUN read -> seal in place -> number -> frame -> send
//   keepaliveLoop     whatever the session core wants next: a keepalive
//                     every 25 s, the re-handshake when the server has gone
//                     quiet, its retries and back-off
//
// The socket and the device are shared without a lock (the kernel moves one
// whole datagram or packet per call); the counters are atomic. The TUN pump
// seals each batch while it holds the current session (CurrentSession::With),
// so a re-handshake's switch never falls inside a batch. No error ends a
// task: it logs one line, drops that packet and goes on. An operation that
// keeps failing (the device deleted from outside, the socket's network gone)
// makes its pump pause before the next try, up to about a second (Backoff);
// the stop signal ends a pause at once.
//
// System calls are batched where that changes nothing a peer or the host
// sees: one recvmmsg takes every datagram already queued (merged runs split
// again), the opened packets of a batch go to the TUN in as few writes as it
// takes, the TUN is drained until it would block (a super-packet arrives as
// its IP packets) and the sealed datagrams leave with one sendmmsg, runs of
// equal size as one message each.
#include <fmt/format.h>

#include "base/backoff.h"
#include "base/log.h"
#include "base/udp_batch.h"
#include "base/wait.h"
#include "client/client.h"
#include "datapath/datapath.h"
#include "protocol/packet.h"

namespace client {
namespace {

constexpr size_t kBatch = 64;            // IP packets per TUN batch: a whole super-packet's worth
constexpr size_t kUDPMessages = 32;      // receive buffers of 64 KiB, each a datagram or a merged run
constexpr size_t kTUNBufferSize = 2048;  // one IP packet from the interface

}  // namespace

void KivroVPNClient::handleUDPPackets(std::stop_token stop) {
  base::UdpReceiveBatch batch(*conn, kUDPMessages);
  std::vector<std::span<const uint8_t>> toTun;
  base::Backoff readFailures(timing_.failurePause, timing_.maxFailurePause);
  base::Backoff writeFailures(timing_.failurePause, timing_.maxFailurePause);

  while (!stop.stop_requested()) {
    auto received = batch.Receive(base::Clock::now() + timing_.receiveDeadline);
    if (!received) {
      if (!received.error().Is(base::ErrorKind::Timeout)) {
        base::Logf("UDP read error: {}", base::Wrap("read udp", received.error()).message());
        base::WaitFor(readFailures.Failed(), stop);
      }
      continue;
    }
    readFailures.Succeeded();
    base::LogBatch logBatch;  // the log writer is woken once the batch is through
    // Only this thread switches sessions (a ServerHello comes through here),
    // so one look per batch holds until a handshake answer is handled.
    std::shared_ptr<Session> current = session_.Get();
    bool heard = false;
    int64_t counted = 0;
    toTun.clear();
    for (const base::ReceivedDatagram& d : batch.datagrams()) {
      if (d.from != serverUDP) continue;
      base::LogPacketf("📥 Received {} bytes from UDP", d.data.size());
      auto pkt = protocol::ParseView(d.data);
      if (!pkt) {
        base::Logf("Failed to parse packet: {}", pkt.error().message());
        continue;
      }
      if (pkt->Type == protocol::PacketTypeData) {
        if (auto inner = handleDataPacket(current.get(), *pkt, d.data)) {
          heard = true;
          toTun.push_back(*inner);
        }
      } else if (pkt->Type == protocol::PacketTypeError) {
        // The text is the peer's: keep it from driving the reader's terminal.
        std::string_view text(reinterpret_cast<const char*>(pkt->Payload.data()), pkt->Payload.size());
        base::Logf("Server error: {}", base::EscapeControl(text));
      } else {
        // Keepalives and handshake answers are the session core's to read;
        // an answer may switch the session.
        std::lock_guard lock(coreMu_);
        core_->Receive(*pkt, base::Clock::now());
        current = session_.Get();
      }
      counted += static_cast<int64_t>(d.data.size());
    }
    if (heard) core_->NoteHeard();
    // One go for the batch: the TCP segments of one flow become one write.
    size_t refused = 0;
    if (!toTun.empty()) {
      tun->WriteBatch(toTun, [&refused](size_t, const base::Error& e) {
        base::Logf("Failed to write to TUN: {}", e.message());
        ++refused;
      });
    }
    if (counted > 0) bytesRecv.fetch_add(counted, std::memory_order_relaxed);
    if (refused < toTun.size()) {
      writeFailures.Succeeded();
    } else if (refused > 0) {
      base::WaitFor(writeFailures.Failed(), stop);
    }
  }
}

std::optional<std::span<const uint8_t>> KivroVPNClient::handleDataPacket(const Session* current,
                                                                         const protocol::PacketView& packet,
                                                                         std::span<uint8_t> datagram) {
  auto inner = SessionCore::OpenData(current, packet, datagram);
  if (!inner) {
    base::Logf("Failed to decrypt packet: {}", inner.error().message());
    return std::nullopt;
  }
  return *inner;
}

void KivroVPNClient::handleTUNPackets(std::stop_token stop) {
  datapath::SendSlots slots(kBatch, kTUNBufferSize);
  base::UdpSendBatch batch(*conn);
  base::Backoff readFailures(timing_.failurePause, timing_.maxFailurePause);
  base::Backoff sendFailures(timing_.failurePause, timing_.maxFailurePause);

  while (!stop.stop_requested()) {
    // The first read waits for a packet; the rest take what is queued.
    slots.Clear();
    auto first = tun->Read(slots.Room());
    if (!first) {
      base::Logf("TUN read error: {}", first.error().message());
      base::WaitFor(readFailures.Failed(), stop);
      continue;
    }
    readFailures.Succeeded();
    base::LogBatch logBatch;  // the log writer is woken once the batch has left
    slots.Add(*first);
    while (!slots.full()) {
      auto more = tun->Read(slots.Room(), base::Clock::time_point::min());
      if (!more) {
        if (!more.error().Is(base::ErrorKind::Timeout)) base::Logf("TUN read error: {}", more.error().message());
        break;
      }
      slots.Add(*more);
    }

    batch.Clear();
    std::chrono::milliseconds pause{0};
    session_.With([&](Session* session) {
      for (size_t i = 0; i < slots.size(); ++i) {
        base::LogPacketf("📤 Read {} bytes from TUN", slots.Inner(i).size());
        auto sealed = slots.Seal(i, *session->cipher, session->id, session->numbering);
        if (!sealed) {
          base::Logf("Failed to encrypt: {}", sealed.error().message());
          continue;
        }
        batch.Add(*sealed, serverUDP);
      }
      if (hooks_.sealed) hooks_.sealed(session_);
      // Same-size datagrams leave as one message where the socket segments.
      // Still holding the session: none of this batch leaves after a switch.
      auto sent = batch.Send([](size_t, const base::Error& e) {
        base::Logf("Failed to send packet: {}", base::Wrap("write udp", e).message());
      });
      if (sent.bytes > 0) {
        core_->NoteDataSent(base::Clock::now());
        bytesSent.fetch_add(sent.bytes, std::memory_order_relaxed);
        sendFailures.Succeeded();
      } else if (batch.size() > 0) {
        pause = sendFailures.Failed();
      }
    });
    base::WaitFor(pause, stop);  // not while holding the session
  }
}

void KivroVPNClient::keepaliveLoop(std::stop_token stop) {
  for (;;) {
    base::Clock::time_point next;
    {
      std::lock_guard lock(coreMu_);
      next = core_->NextTick(base::Clock::now());
    }
    if (!base::WaitUntil(next, stop)) return;
    std::lock_guard lock(coreMu_);
    core_->Tick(base::Clock::now());
  }
}

}  // namespace client
