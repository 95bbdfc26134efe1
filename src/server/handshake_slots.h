// Who holds the slots for half-open handshakes (a ServerHello sent, no
// ClientFinish or data yet), and who gives way when they run out.
//
// A ClientHello costs its sender one datagram and the server a key pair and
// a session: without a limit a single address could hold every slot and
// lock real clients out. So one source address holds at most `perAddress`
// slots, one prefix (an IPv4 /24, an IPv6 /64) at most `perPrefix`, and a
// new ClientHello usually finds room: when its address, its prefix or the
// whole table is full, the oldest half-open handshake (of that address, that
// prefix, or of all) gives way. A flooder only ever pushes out its own or
// the oldest slots.
//
// Forged ClientHellos can come fast enough from enough places that the
// oldest slot is only a few milliseconds old, younger than a round trip:
// a client's handshake would give way before its ClientFinish came. So a
// slot of an endpoint that carried authenticated data lately (trusted, see
// HandshakeBudget) never gives way to an untrusted ClientHello; that one is
// refused instead when only trusted slots could make room. Trusted slots are
// as few as the trusted share of the handshake budget lets in.
//
// How many ClientHellos are answered at all is HandshakeBudget's business.
//
// Not thread-safe: the server's UDP thread owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/udp.h"

namespace server {

class HandshakeSlots {
 public:
  enum class Trust { kUntrusted, kTrusted };

  HandshakeSlots(size_t perAddress, size_t total, size_t perPrefix = SIZE_MAX)
      : perAddress_(perAddress), perPrefix_(perPrefix), total_(total) {}

  // Frees room for one more handshake from `from` (its IP address counts,
  // not its port) and returns the sessions that gave way, oldest first; the
  // caller ends them. Room may still be lacking (HasRoom): an untrusted
  // handshake pushes out no trusted one.
  std::vector<uint32_t> MakeRoom(const base::UdpAddr& from, Trust trust = Trust::kUntrusted);
  // Whether a handshake from `from` fits now.
  bool HasRoom(const base::UdpAddr& from) const;
  // A new half-open handshake; call MakeRoom first.
  void Add(uint32_t sessionID, const base::UdpAddr& from, Trust trust = Trust::kUntrusted);
  // Finished or ended: the slot is free again. Unknown IDs are ignored.
  void Remove(uint32_t sessionID);
  size_t Size() const { return order_.size(); }

 private:
  using Address = std::array<uint8_t, 17>;  // family flag and the 16 address bytes
  struct Slot {
    uint32_t sessionID;
    Address address;
    Address prefix;
    Trust trust;
  };
  static Address Key(const base::UdpAddr& from);
  static Address PrefixKey(const base::UdpAddr& from);
  static size_t CountOf(const std::map<Address, size_t>& counts, const Address& key);
  // Evicts the oldest slot that `which` accepts and `trust` may push out:
  // untrusted ones first, trusted ones only for a trusted newcomer.
  template <typename Which>
  bool EvictOldest(Which which, Trust trust, std::vector<uint32_t>& out);
  void Evict(std::list<Slot>::iterator it, std::vector<uint32_t>& out);

  size_t perAddress_;
  size_t perPrefix_;
  size_t total_;
  std::list<Slot> order_;  // oldest first
  std::unordered_map<uint32_t, std::list<Slot>::iterator> byID_;
  std::map<Address, size_t> perAddressCount_;
  std::map<Address, size_t> perPrefixCount_;
};

}  // namespace server
