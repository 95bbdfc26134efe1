#include "server/handshake_slots.h"

#include <algorithm>

namespace server {

HandshakeSlots::Address HandshakeSlots::Key(const base::UdpAddr& from) {
  Address key{};
  key[0] = from.v6 ? 6 : 4;
  std::copy(from.ip.begin(), from.ip.end(), key.begin() + 1);
  return key;
}

std::vector<uint32_t> HandshakeSlots::MakeRoom(const base::UdpAddr& from) {
  std::vector<uint32_t> gone;
  const Address key = Key(from);
  auto count = perAddressCount_.find(key);
  if (count != perAddressCount_.end() && count->second >= perAddress_) {
    auto oldest = std::find_if(order_.begin(), order_.end(), [&](const Slot& s) { return s.address == key; });
    if (oldest != order_.end()) Evict(oldest, gone);
  }
  while (!order_.empty() && order_.size() >= total_) Evict(order_.begin(), gone);
  return gone;
}

void HandshakeSlots::Add(uint32_t sessionID, const base::UdpAddr& from) {
  if (byID_.contains(sessionID)) return;
  const Address key = Key(from);
  byID_[sessionID] = order_.insert(order_.end(), Slot{sessionID, key});
  ++perAddressCount_[key];
}

void HandshakeSlots::Remove(uint32_t sessionID) {
  auto it = byID_.find(sessionID);
  if (it == byID_.end()) return;
  std::vector<uint32_t> ignored;
  Evict(it->second, ignored);
}

void HandshakeSlots::Evict(std::list<Slot>::iterator it, std::vector<uint32_t>& out) {
  out.push_back(it->sessionID);
  auto count = perAddressCount_.find(it->address);
  if (count != perAddressCount_.end() && --count->second == 0) perAddressCount_.erase(count);
  byID_.erase(it->sessionID);
  order_.erase(it);
}

}  // namespace server
