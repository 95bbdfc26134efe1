/*
 * Keeps a bounded set of sessions, limited per address, per prefix and in total, and picks which
 * to drop for a newcomer. One list holds the slots in order of arrival, an index finds them by
 * session ID, and two maps count them. Add does not test the limits, so MakeRoom and then HasRoom
 * belong before it. MakeRoom returns the IDs it dropped, for the caller to act on.
 */
#include "server/handshake_slots.h"

#include <algorithm>

namespace server {

HandshakeSlots::Address HandshakeSlots::Key(const base::UdpAddr& from) {
  Address key{};
  key[0] = from.v6 ? 6 : 4;
  std::copy(from.ip.begin(), from.ip.end(), key.begin() + 1);
  return key;
}

// An IPv4 /24 or an IPv6 /64.
HandshakeSlots::Address HandshakeSlots::PrefixKey(const base::UdpAddr& from) {
  Address key{};
  key[0] = from.v6 ? 6 : 4;
  std::copy_n(from.ip.begin(), from.v6 ? 8 : 3, key.begin() + 1);
  return key;
}

size_t HandshakeSlots::CountOf(const std::map<Address, size_t>& counts, const Address& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

template <typename Which>
bool HandshakeSlots::EvictOldest(Which which, Trust trust, std::vector<uint32_t>& out) {
  // New slots join at the end of the list, so the first match is the oldest. Untrusted slots go
  // first; a trusted one gives way only to a trusted newcomer.
  auto oldest = std::ranges::find_if(order_, [&](const Slot& s) { return which(s) && s.trust == Trust::kUntrusted; });
  if (oldest == order_.end() && trust == Trust::kTrusted) oldest = std::ranges::find_if(order_, which);
  if (oldest == order_.end()) return false;
  Evict(oldest, out);
  return true;
}

std::vector<uint32_t> HandshakeSlots::MakeRoom(const base::UdpAddr& from, Trust trust) {
  std::vector<uint32_t> gone;
  const Address key = Key(from);
  const Address prefix = PrefixKey(from);
  if (CountOf(perAddressCount_, key) >= perAddress_) {
    EvictOldest([&](const Slot& s) { return s.address == key; }, trust, gone);
  }
  if (CountOf(perPrefixCount_, prefix) >= perPrefix_) {
    EvictOldest([&](const Slot& s) { return s.prefix == prefix; }, trust, gone);
  }
  // Runs last because the evictions above may already have freed a place. It also stops when no
  // slot may be evicted, so an untrusted newcomer facing only trusted slots can still find HasRoom
  // false.
  while (order_.size() >= total_ && EvictOldest([](const Slot&) { return true; }, trust, gone)) {
  }
  return gone;
}

bool HandshakeSlots::HasRoom(const base::UdpAddr& from) const {
  return CountOf(perAddressCount_, Key(from)) < perAddress_ && CountOf(perPrefixCount_, PrefixKey(from)) < perPrefix_ &&
         order_.size() < total_;
}

void HandshakeSlots::Add(uint32_t sessionID, const base::UdpAddr& from, Trust trust) {
  // A second slot for the same ID would be counted twice while the index could reach only one.
  if (byID_.contains(sessionID)) return;
  const Slot slot{sessionID, Key(from), PrefixKey(from), trust};
  byID_[sessionID] = order_.insert(order_.end(), slot);
  ++perAddressCount_[slot.address];
  ++perPrefixCount_[slot.prefix];
}

void HandshakeSlots::Remove(uint32_t sessionID) {
  auto it = byID_.find(sessionID);
  if (it == byID_.end()) return;
  std::vector<uint32_t> ignored;
  Evict(it->second, ignored);
}

void HandshakeSlots::Evict(std::list<Slot>::iterator it, std::vector<uint32_t>& out) {
  out.push_back(it->sessionID);
  for (auto [counts, key] : {std::pair{&perAddressCount_, it->address}, std::pair{&perPrefixCount_, it->prefix}}) {
    auto count = counts->find(key);
    // Dropping a count at zero keeps the maps to addresses and prefixes that still hold a slot.
    if (count != counts->end() && --count->second == 0) counts->erase(count);
  }
  // The list node goes last, since the ID is still read from it here.
  byID_.erase(it->sessionID);
  order_.erase(it);
}

}  // namespace server
