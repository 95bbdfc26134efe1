/*
 * Decides whether a ClientHello may be answered, by counting answers per address, per prefix and
 * for the whole server. Admit tests the limits before it counts, and leaves pointers to the
 * counters it raised so that Refund can undo that one admission. NoteAuthenticated marks an
 * endpoint as trusted, which moves its later hellos to a separate allowance.
 */
#include "server/handshake_budget.h"

#include <algorithm>

#include "base/byte_order.h"

namespace server {
namespace {

// Once this share of the server-wide budget is spent, an address that
// already had kFairShare answers this second waits.
constexpr size_t kFairShare = 2;

}  // namespace

// The leading family byte keeps an IPv4 and an IPv6 key apart even when their address bytes agree.
HandshakeBudget::Address HandshakeBudget::AddressOf(const base::UdpAddr& from) {
  Address key{};
  key[0] = from.v6 ? 6 : 4;
  std::copy(from.ip.begin(), from.ip.end(), key.begin() + 1);
  return key;
}

HandshakeBudget::Address HandshakeBudget::PrefixOf(const base::UdpAddr& from) {
  Address key{};
  key[0] = from.v6 ? 6 : 4;
  std::copy_n(from.ip.begin(), from.v6 ? 8 : 3, key.begin() + 1);
  return key;
}

HandshakeBudget::Endpoint HandshakeBudget::EndpointOf(const base::UdpAddr& from) {
  Endpoint key{};
  const Address address = AddressOf(from);
  std::copy(address.begin(), address.end(), key.begin());
  base::PutU16(key.data() + 17, from.port);
  return key;
}

size_t& HandshakeBudget::Window::Count(Clock::time_point now) {
  // A window starts at the first count after the old one ran out, not on a whole clock second.
  if (now - start >= std::chrono::seconds(1)) {
    start = now;
    count = 0;
  }
  return count;
}

bool HandshakeBudget::Admit(const base::UdpAddr& from, Clock::time_point now) {
  // Cleared before any return, so that Refund after a refused hello changes nothing.
  lastCounted_ = nullptr;
  lastCountedPrefix_ = nullptr;
  size_t& used = server_.Count(now);
  if (used >= limits_.perSecond) return false;

  Trust* trust = endpoints_.Find(EndpointOf(from));
  if (trust && now - trust->lastAuthenticated < limits_.trustFor) {
    // Trusted endpoints skip the prefix limit and both pressure rules below; only this allowance
    // and the server-wide limit bind them.
    size_t& mine = trustedAddresses_.Touch(AddressOf(from)).Count(now);
    if (mine >= limits_.perAddress) return false;
    ++mine;
    ++used;
    lastCounted_ = &mine;
    return true;
  }

  size_t& mine = addresses_.Touch(AddressOf(from)).Count(now);
  if (mine >= limits_.perAddress) return false;
  size_t& near = prefixes_.Touch(PrefixOf(from)).Count(now);
  if (near >= limits_.perPrefix) return false;
  // With perSecond at 1000, untrusted hellos stop at 1000 - 250 = 750 answers, and from 500 on an
  // address with two answers waits.
  if (used >= limits_.perSecond - limits_.perSecond / 4) return false;  // the rest is kept for trusted endpoints
  if (used >= limits_.perSecond / 2 && mine >= kFairShare) return false;
  ++mine;
  ++near;
  ++used;
  lastCounted_ = &mine;
  lastCountedPrefix_ = &near;
  return true;
}

void HandshakeBudget::Refund(Clock::time_point now) {
  if (lastCounted_ == nullptr) return;
  if (*lastCounted_ > 0) --*lastCounted_;
  if (lastCountedPrefix_ != nullptr && *lastCountedPrefix_ > 0) --*lastCountedPrefix_;
  // If the second has rolled over since Admit, Count starts again at zero and there is nothing to
  // take back.
  if (size_t& used = server_.Count(now); used > 0) --used;
  lastCounted_ = nullptr;
  lastCountedPrefix_ = nullptr;
}

void HandshakeBudget::NoteAuthenticated(const base::UdpAddr& from, Clock::time_point now) {
  endpoints_.Touch(EndpointOf(from)).lastAuthenticated = now;
}

bool HandshakeBudget::Trusted(const base::UdpAddr& from, Clock::time_point now) {
  const Trust* trust = endpoints_.Find(EndpointOf(from));
  return trust && now - trust->lastAuthenticated < limits_.trustFor;
}

}  // namespace server
