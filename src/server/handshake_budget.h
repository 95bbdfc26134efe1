// How many ClientHellos the server answers: each costs it a key pair and a
// key agreement (about 0.1 ms of one core), and each answer is a datagram
// to an address nobody has proven to own.
//
// Three limits, all per one-second window:
//   - one IP address gets at most `perAddress` answers (the port does not
//     make a new address), one prefix (an IPv4 /24, an IPv6 /64) at most
//     `perPrefix`;
//   - the whole server gives at most `perSecond`, so floods from many
//     addresses cannot take the server's time either;
//   - under pressure the budget goes to those who have shown they are real:
//     once half of it is spent, an address that already had two answers
//     this second waits, and the last quarter is kept for endpoints that
//     carried authenticated data lately (NoteAuthenticated). Those count
//     apart from the rest of their address, all the trusted endpoints of one
//     address sharing one allowance of `perAddress`, so ClientHellos forged
//     with a client's address use up that address's allowance but not the
//     client's own, and sessions of one address cannot multiply it.
//
// Memory is bounded: at most `addresses` IP addresses and `endpoints`
// trusted endpoints are remembered, each table forgetting the one least
// recently heard from when full (a forgotten address starts afresh; the
// server-wide budget still holds, so nothing fails open). A lookup is a
// search in an ordered map, O(log n), never a pass over all entries:
// 65,536 addresses cost about 9 MiB (144 bytes each), as many prefixes as
// much again, 4096 trusted endpoints and their addresses about 1 MiB.
//
// Not thread-safe: the server's UDP thread owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/udp.h"

namespace server {

class HandshakeBudget {
 public:
  using Clock = base::Clock;

  struct Limits {
    size_t perAddress = 20;
    size_t perPrefix = 80;
    size_t perSecond = 1000;
    size_t addresses = 65536;
    size_t endpoints = 4096;
    std::chrono::milliseconds trustFor = std::chrono::minutes(5);
  };

  explicit HandshakeBudget(Limits limits) : limits_(limits) {}

  // Whether a ClientHello from `from` may be answered now (a resent answer
  // included); counts it if so.
  bool Admit(const base::UdpAddr& from, Clock::time_point now);
  // Takes back what the last Admit counted: the hello went
  // unanswered.
  void Refund(Clock::time_point now);
  // A packet from `from` opened under a session's key.
  void NoteAuthenticated(const base::UdpAddr& from, Clock::time_point now);
  // Whether `from` carried authenticated data within trustFor.
  bool Trusted(const base::UdpAddr& from, Clock::time_point now);

  size_t TrackedAddresses() const { return addresses_.Size(); }
  size_t TrackedEndpoints() const { return endpoints_.Size(); }

 private:
  using Address = std::array<uint8_t, 17>;   // family flag and the 16 address bytes
  using Endpoint = std::array<uint8_t, 19>;  // the address and the port
  static Address AddressOf(const base::UdpAddr& from);
  static Address PrefixOf(const base::UdpAddr& from);
  static Endpoint EndpointOf(const base::UdpAddr& from);

  struct Window {
    Clock::time_point start{};
    size_t count = 0;
    // This window's count, after starting a new window if the last is over.
    size_t& Count(Clock::time_point now);
  };
  struct Trust {
    Clock::time_point lastAuthenticated{};
  };

  // A map that forgets the least recently touched key when full.
  template <typename Key, typename Value>
  class Recent {
   public:
    explicit Recent(size_t capacity) : capacity_(capacity) {}
    Value* Find(const Key& key) {
      auto it = index_.find(key);
      if (it == index_.end()) return nullptr;
      order_.splice(order_.end(), order_, it->second);
      return &it->second->second;
    }
    Value& Touch(const Key& key) {
      if (Value* v = Find(key)) return *v;
      if (order_.size() >= capacity_) {
        index_.erase(order_.front().first);
        order_.pop_front();
      }
      order_.emplace_back(key, Value{});
      index_.emplace(key, std::prev(order_.end()));
      return order_.back().second;
    }
    size_t Size() const { return order_.size(); }

   private:
    size_t capacity_;
    std::list<std::pair<Key, Value>> order_;  // least recently touched first
    std::map<Key, typename std::list<std::pair<Key, Value>>::iterator> index_;
  };

  Limits limits_;
  Window server_;
  Recent<Address, Window> addresses_{limits_.addresses};
  Recent<Address, Window> prefixes_{limits_.addresses};
  Recent<Endpoint, Trust> endpoints_{limits_.endpoints};
  // The allowance of the trusted endpoints of each address.
  Recent<Address, Window> trustedAddresses_{limits_.endpoints};
  // What the last Admit counted, for Refund; valid until the next call.
  size_t* lastCounted_ = nullptr;
  size_t* lastCountedPrefix_ = nullptr;
};

}  // namespace server
