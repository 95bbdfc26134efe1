// Keys the fuzz targets and their seed writer share, so that the committed
// seeds are packets the targets can open.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/manager.h"

namespace fuzzkeys {

using Key = std::array<uint8_t, crypto::KeySize>;

inline Key Make(uint8_t base) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(base ^ i);
  return key;
}

// The decrypt target's session key.
inline Key DecryptKey() { return Make(0xF0); }

// The server target's two established sessions, and where their clients are.
inline constexpr uint32_t kSessionA = 0x0A0A0A0A;
inline constexpr uint32_t kSessionB = 0x0B0B0B0B;
inline constexpr uint32_t kEndpointA = 0xC6120001;  // 198.18.0.1
inline constexpr uint32_t kEndpointB = 0xC6120002;  // 198.18.0.2
inline Key ServerKeyA() { return Make(0x11); }
inline Key ServerKeyB() { return Make(0x22); }

// The server target's stand-in for X25519: cheap, and the secret follows
// from the client's key, so seeds can seal data for the sessions they open.
// An all-zero key stands for a low-order one.
inline Key AgreedPublic(std::span<const uint8_t, 32> client) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(client[k.size() - 1 - i] ^ 0xA5);
  return k;
}
inline Key AgreedSecret(std::span<const uint8_t, 32> client) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(client[i] ^ 0x5C);
  return k;
}

}  // namespace fuzzkeys
