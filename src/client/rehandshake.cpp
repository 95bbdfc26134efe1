// Staying connected when the server forgets the session (a restart, a lost
// session table): the handshake runs again over the same socket, behind the
// same kill switch, while kivro0, its address and its resolver settings stay
// as they are.
//
//   TUN pump     after each batch it sent: NoteDataSent (starts the clock
//                when nothing is waiting yet)
//   UDP pump     a data packet that opened, or a keepalive of the current
//                session: NoteOpened (stops the clock)
//   SessionWatch its own thread; when the clock has run rehandshakeAfter it
//                re-handshakes; a failure waits rehandshakeBackoff, doubling
//                up to rehandshakeBackoffMax, and tries again while the
//                server stays silent. A client that sends nothing never
//                starts the clock, so it never re-handshakes on its own.
//
// Who reads the socket: only the UDP receive pump, always. The re-handshake
// sends its ClientHellos itself, but the pump hands every handshake datagram
// from the server to inbox_ while the re-handshake waits, and the
// re-handshake takes its ServerHello from there. No second reader races the
// pump for a datagram, and data of a session that still works keeps flowing
// to the device meanwhile.
//
// The switch: the new key is stored, sessionID and sequence change and the
// old key is dropped, all under the write lock of sessionMu_; the TUN pump
// seals and numbers each batch under its read lock, so every packet carries
// the key, ID and number of one session. The receive side opens by the ID in
// each header and needs no lock. Disconnect fires the stop signal, which
// ends every wait of the re-handshake at once.
#include <fmt/format.h>

#include "base/log.h"
#include "client/client.h"

namespace client {
namespace {

// Handshake answers waiting to be taken; a flood cannot grow it further.
constexpr size_t kInboxLimit = 16;

int64_t Nanoseconds(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::chrono::milliseconds RehandshakeBackoff(const Timing& timing, int failures) {
  auto pause = timing.rehandshakeBackoff;
  for (int i = 1; i < failures && pause < timing.rehandshakeBackoffMax; ++i) pause *= 2;
  return std::min(pause, timing.rehandshakeBackoffMax);
}

void KivroVPNClient::HandshakeInbox::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  queue_.clear();
}

void KivroVPNClient::HandshakeInbox::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  queue_.clear();
}

bool KivroVPNClient::HandshakeInbox::Offer(std::span<const uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (!open_ || queue_.size() >= kInboxLimit) return false;
    queue_.emplace_back(datagram.begin(), datagram.end());
  }
  arrived_.notify_one();
  return true;
}

base::Result<size_t> KivroVPNClient::HandshakeInbox::Take(std::span<uint8_t> buf, base::Clock::time_point deadline,
                                                          std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!arrived_.wait_until(lock, stop, deadline, [&] { return !queue_.empty(); })) {
    if (stop.stop_requested()) return base::Fail("stopped");
    return base::Fail(base::Wrap("read udp", base::WakeableFd::TimeoutError()));
  }
  auto datagram = std::move(queue_.front());
  queue_.pop_front();
  size_t n = std::min(datagram.size(), buf.size());
  std::copy_n(datagram.begin(), n, buf.begin());
  return n;
}

bool KivroVPNClient::Pause(std::stop_token stop, base::Clock::time_point until) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  wake.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

void KivroVPNClient::NoteDataSent() {
  if (waitingSince_.load(std::memory_order_relaxed) != 0) return;
  int64_t none = 0;
  waitingSince_.compare_exchange_strong(none, Nanoseconds(base::Clock::now()), std::memory_order_relaxed);
}

void KivroVPNClient::SwitchSession(const NewSession& next) {
  std::unique_lock session(sessionMu_);
  const uint32_t old = sessionID.load(std::memory_order_relaxed);
  // Cannot fail: the key has the right size.
  (void)crypto->SetSessionKey(next.sessionID, next.key);
  if (old != next.sessionID) crypto->RemoveSessionKey(old);
  sessionID.store(next.sessionID, std::memory_order_relaxed);
  {
    std::unique_lock lock(mu);
    sequence = 0;
  }
  waitingSince_.store(0, std::memory_order_relaxed);
}

base::Status KivroVPNClient::Rehandshake(std::stop_token stop) {
  inbox_.Open();
  Receiver receive = [&](std::span<uint8_t> buf, base::Clock::time_point deadline) {
    return inbox_.Take(buf, deadline, stop);
  };
  auto next = HelloExchange(receive, stop);
  inbox_.Close();
  if (!next) return base::Fail(next.error());
  // The server takes data once the ClientFinish is in; the switch follows it.
  if (auto finished = SendClientFinish((*next)->sessionID); !finished) return finished;
  SwitchSession(**next);
  base::Logf("✅ Handshake complete - Session ID: {}", (*next)->sessionID);
  base::Logf("🔄 Session re-established - Session ID: {}", (*next)->sessionID);
  return {};
}

void KivroVPNClient::SessionWatch(std::stop_token stop) {
  // Notices a clock that started between two looks within this tick.
  const auto tick = std::max<std::chrono::milliseconds>(timing_.rehandshakeAfter / 15, std::chrono::milliseconds(1));
  int failures = 0;
  int64_t failedSince = 0;  // the silence the failures were about
  for (;;) {
    const int64_t since = waitingSince_.load(std::memory_order_relaxed);
    const auto now = base::Clock::now();
    if (since != failedSince) failures = 0;  // heard from the server in between
    if (since == 0) {
      if (!Pause(stop, now + tick)) return;
      continue;
    }
    const auto due = base::Clock::time_point(std::chrono::nanoseconds(since)) + timing_.rehandshakeAfter;
    if (now < due) {
      if (!Pause(stop, std::min(due, now + tick))) return;
      continue;
    }
    auto done = Rehandshake(stop);
    if (stop.stop_requested()) return;
    if (done) {
      failures = 0;
      continue;
    }
    failedSince = since;
    auto pause = RehandshakeBackoff(timing_, ++failures);
    base::Logf("⚠️ Failed to re-establish the session: {}; next attempt in {} ms", done.error().message(),
               pause.count());
    if (!Pause(stop, base::Clock::now() + pause)) return;
  }
}

}  // namespace client
