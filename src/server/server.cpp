// Two threads share the session table:
//
//   UDP thread: recvmmsg a batch -> per datagram ParseView (no copy) ->
//     handshake: new session / same answer again / finish
//     data: open with the session's key (in place, datapath) -> note endpoint and
//           inner source address -> TUN write
//     keepalive: refresh; unknown session: rate-limited error packet
//     and, once per sweep interval, end expired sessions and send a
//     keepalive to sessions that send one way.
//   TUN thread: wait until the device has a packet -> under forwardMu_,
//     read packets until it would block -> look up each IPv4 destination ->
//     seal in place behind a reserved header, number and frame (datapath)
//     -> one sendmmsg for the batch. The UDP thread forwards the same way after its device
//     writes, when forwardMu_ is free.
//
// A socket or device that keeps failing makes the thread that reads it pause
// before the next try (base::Backoff, the client's pumps' schedule); Stop
// asks both threads to stop before it closes anything, which ends a pause
// at once.
//
// The session table (sessions.h) does what each datagram asks; the TUN
// thread only looks up routes in it, under its shared lock. Fields of a
// Session that only the UDP thread touches need no lock; its endpoint is
// read by the TUN thread and has a mutex of its own.
#include "server/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/log.h"
#include "base/udp_batch.h"
#include "base/wait.h"
#include "crypto/manager.h"
#include "datapath/datapath.h"
#include "protocol/ipv4.h"
#include "protocol/packet.h"

namespace server {

namespace {

constexpr size_t kBatch = 64;  // datagrams or IP packets per batch: a whole super-packet's worth

// Where an IP packet from the device goes; nothing for one that is not IPv4.
std::optional<uint32_t> IPv4Destination(std::span<const uint8_t> packet) {
  auto header = protocol::ReadIPv4Header(packet);
  if (!header) return std::nullopt;
  return header->Destination;
}

bool IsClosed(const base::Error& e) { return e.Is(base::ErrorKind::Closed); }

}  // namespace

class Server::Impl {
 public:
  Impl(std::unique_ptr<base::UdpSocket> socket, std::unique_ptr<tun::Manager> device, Settings settings)
      : socket_(std::move(socket)),
        device_(std::move(device)),
        settings_(settings),
        sessions_(settings, [this](std::span<const uint8_t> datagram, const base::UdpAddr& to) {
          return socket_->SendTo(datagram, to);
        }) {}

  void Start() {
    udpThread_ = std::jthread([this](std::stop_token stop) { UdpLoop(stop); });
    tunThread_ = std::jthread([this](std::stop_token stop) { TunLoop(stop); });
  }

  void Stop() {
    // First the stop, which ends a failure pause; then the closes, which
    // wake a thread waiting on its socket or device.
    udpThread_.request_stop();
    tunThread_.request_stop();
    socket_->Close();
    device_->Close();
    if (udpThread_.joinable()) udpThread_.join();
    if (tunThread_.joinable()) tunThread_.join();
    sessions_.Clear("server stopping");
  }

  size_t SessionCount() const { return sessions_.Size(); }

 private:
  // ---- UDP thread ----

  void UdpLoop(std::stop_token stop) {
    TunBatch replies(settings_, stop);
    replies.send = std::make_unique<base::UdpSendBatch>(*socket_);
    base::UdpReceiveBatch batch(*socket_, kBatch);
    base::Backoff readFailures(settings_.failurePause, settings_.maxFailurePause);
    Clock::time_point nextSweep = Clock::now() + settings_.sweepInterval;
    while (!stop.stop_requested()) {
      auto got = batch.Receive(nextSweep);
      if (!got && IsClosed(got.error())) return;
      if (got) {
        readFailures.Succeeded();
      } else if (!got.error().Is(base::ErrorKind::Timeout)) {
        if (udpWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ read udp: {}", got.error().message());
        base::WaitFor(readFailures.Failed(), stop);  // a failing socket must not spin
      }
      toTun_.clear();
      if (got) {
        for (const base::ReceivedDatagram& d : batch.datagrams()) {
          if (d.truncated) continue;  // larger than any packet
          if (auto inner = sessions_.Receive(d.data, d.from, Clock::now())) toTun_.push_back(*inner);
        }
      }
      // Writing to the device often makes the host answer at once (a ping,
      // a TCP ACK): send what is already queued from here instead of waiting
      // for the TUN thread to be woken and scheduled. The forwarding lock is
      // taken before the write, so the TUN thread, woken by the answer,
      // leaves it to us; when it is busy forwarding it takes the answers
      // itself, and packets leave in the order the device gave them.
      std::unique_lock forwarding(forwardMu_, std::defer_lock);
      if (!toTun_.empty()) {
        (void)forwarding.try_lock();
        // The opened packets of the batch in as few device writes as it takes.
        device_->WriteBatch(toTun_, [&](size_t, const base::Error& e) {
          if (!IsClosed(e) && udpWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ {}", e.message());
        });
      }
      if (forwarding.owns_lock() && !ForwardAll(replies, nullptr)) return;
      if (auto now = Clock::now(); now >= nextSweep) {
        sessions_.Tick(now);
        nextSweep = now + settings_.sweepInterval;
      }
    }
  }

  // ---- TUN side ----

  // Buffers for one batch from the TUN device, and the failures in a row
  // of reading it; each thread that forwards from the device owns a set.
  struct TunBatch {
    TunBatch(const Settings& settings, std::stop_token stop)
        : readFailures(settings.failurePause, settings.maxFailurePause), stop(std::move(stop)) {}
    datapath::SendSlots slots{kBatch, datapath::kMaxInnerPacket};
    std::array<std::optional<uint32_t>, kBatch> destinations{};
    std::array<std::shared_ptr<Session>, kBatch> targets;
    std::unique_ptr<base::UdpSendBatch> send;
    base::Backoff readFailures;
    std::stop_token stop;  // of the thread that owns the set: ends its pauses
  };

  void TunLoop(std::stop_token stop) {
    TunBatch batch(settings_, stop);
    batch.send = std::make_unique<base::UdpSendBatch>(*socket_);
    base::Backoff waitFailures(settings_.failurePause, settings_.maxFailurePause);
    while (!stop.stop_requested()) {
      if (auto ready = device_->WaitReadable(); !ready) {
        if (IsClosed(ready.error())) return;
        if (tunWarnLimit_.Allow(Clock::now())) base::Logf("⚠️ {}", ready.error().message());
        base::WaitFor(waitFailures.Failed(), stop);  // a failing device must not spin
        continue;
      }
      waitFailures.Succeeded();
      std::lock_guard forwarding(forwardMu_);
      if (!ForwardAll(batch, &tunWarnLimit_)) return;
    }
  }

  // With forwardMu_ held: forwards what the device holds now, the rest of a
  // super-packet included. False once the device or the socket is closed.
  bool ForwardAll(TunBatch& b, RateLimit* warn) {
    do {
      if (!ForwardFromTun(b, Clock::time_point::min(), warn)) return false;
    } while (device_->Pending());
    return true;
  }

  // Reads what the device holds (waiting until `wait` for the first packet),
  // seals each packet for the session that owns its destination and sends
  // the batch. False once the device or the socket is closed.
  bool ForwardFromTun(TunBatch& b, base::Deadline wait, RateLimit* warn) {
    // The first read waits until `wait`; the rest take what is queued.
    base::Result<size_t> got = 0;
    b.slots.Clear();
    while (!b.slots.full()) {
      auto n = device_->Read(b.slots.Room(), b.slots.size() == 0 ? wait : base::Deadline(Clock::time_point::min()));
      if (!n) {
        if (b.slots.size() == 0) got = base::Fail(n.error());
        break;
      }
      b.slots.Add(*n);
    }
    const size_t count = b.slots.size();
    if (count > 0) got = count;
    if (!got) {
      if (IsClosed(got.error())) return false;
      if (got.error().Is(base::ErrorKind::Timeout)) return true;  // nothing waiting
      if (warn != nullptr && warn->Allow(Clock::now())) base::Logf("⚠️ read tun: {}", got.error().message());
      base::WaitFor(b.readFailures.Failed(), b.stop);  // a failing device must not spin
      return true;
    }
    b.readFailures.Succeeded();
    for (size_t i = 0; i < count; ++i) b.destinations[i] = IPv4Destination(b.slots.Inner(i));
    sessions_.Route(std::span(b.destinations).first(count), b.targets);
    b.send->Clear();
    for (size_t i = 0; i < count; ++i) {
      auto session = std::move(b.targets[i]);
      if (!session) continue;  // no client has that address (or not IPv4)
      auto sealed = b.slots.Seal(i, *session->cipher, session->id, session->numbering);
      if (sealed) b.send->Add(*sealed, session->Endpoint());
    }
    // This one datagram cannot go (a filter, an unreachable network): skip it.
    auto sent = b.send->Send([&](size_t, const base::Error& e) {
      if (warn != nullptr && warn->Allow(Clock::now())) base::Logf("⚠️ write udp: {}", e.message());
    });
    return !sent.closed;
  }

  std::unique_ptr<base::UdpSocket> socket_;
  std::unique_ptr<tun::Manager> device_;
  const Settings settings_;

  SessionTable sessions_;                        // its own lock; written by the UDP thread only
  std::vector<std::span<const uint8_t>> toTun_;  // UDP thread: opened packets of one batch
  // Held by the thread that reads the device and sends what it read: two
  // threads at it would mix the packets of one super-packet on the wire, and
  // TCP reads reordering as loss.
  std::mutex forwardMu_;

  RateLimit udpWarnLimit_{10};  // UDP thread
  RateLimit tunWarnLimit_{10};  // TUN thread
  std::jthread udpThread_, tunThread_;
};

Server::Server(std::unique_ptr<base::UdpSocket> socket, std::unique_ptr<tun::Manager> device, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(socket), std::move(device), settings)) {}

Server::~Server() { Stop(); }

void Server::Start() { impl_->Start(); }

void Server::Stop() { impl_->Stop(); }

size_t Server::SessionCount() const { return impl_->SessionCount(); }

}  // namespace server
