// Who holds the slots for half-open handshakes (a ServerHello sent, no
// ClientFinish or data yet), and who gives way when they run out.
//
// A ClientHello costs its sender one datagram and the server a key pair and
// a session: without a limit a single address could hold every slot and
// lock real clients out. So one source address holds at most `perAddress`
// slots, and a new ClientHello always finds room: when its address or the
// whole table is full, the oldest half-open handshake (of that address, or
// of all) gives way. A flooder only ever pushes out its own or the oldest
// slots, and a real client's handshake lives for as many newer ClientHellos
// as there are slots, which is plenty for its answer to come back.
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
  HandshakeSlots(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  // Frees room for one more handshake from `from` (its IP address counts,
  // not its port) and returns the sessions that gave way, oldest first; the
  // caller ends them.
  std::vector<uint32_t> MakeRoom(const base::UdpAddr& from);
  // A new half-open handshake; call MakeRoom first.
  void Add(uint32_t sessionID, const base::UdpAddr& from);
  // Finished or ended: the slot is free again. Unknown IDs are ignored.
  void Remove(uint32_t sessionID);
  size_t Size() const { return order_.size(); }

 private:
  using Address = std::array<uint8_t, 17>;  // family flag and the 16 address bytes
  struct Slot {
    uint32_t sessionID;
    Address address;
  };
  static Address Key(const base::UdpAddr& from);
  void Evict(std::list<Slot>::iterator it, std::vector<uint32_t>& out);

  size_t perAddress_;
  size_t total_;
  std::list<Slot> order_;  // oldest first
  std::unordered_map<uint32_t, std::list<Slot>::iterator> byID_;
  std::map<Address, size_t> perAddressCount_;
};

}  // namespace server
