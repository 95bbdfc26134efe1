// Handshake messages: 66 bytes plus one byte per cipher suite.
//
//   0 type | 1 public key (32) | 33 nonce (24) | 57 unix time (8, big-endian) | 65 version | 66 suites...
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace protocol {

inline constexpr uint8_t HandshakeTypeClientHello = 1;
inline constexpr uint8_t HandshakeTypeServerHello = 2;
inline constexpr uint8_t HandshakeTypeClientFinish = 3;
inline constexpr uint8_t HandshakeTypeServerFinish = 4;  // server side only

// The only cipher suite spoken: ChaCha20-Poly1305 keyed by the raw X25519 secret.
inline constexpr uint8_t CipherSuiteChaCha20Poly1305 = 1;

inline constexpr size_t PublicKeySize = 32;
inline constexpr size_t HandshakeNonceSize = 24;
inline constexpr size_t HandshakeMinSize = 1 + PublicKeySize + HandshakeNonceSize + 8 + 1;  // 66

struct HandshakePayload {
  uint8_t Type = 0;
  std::array<uint8_t, PublicKeySize> PublicKey{};
  std::array<uint8_t, HandshakeNonceSize> Nonce{};
  uint64_t Timestamp = 0;
  uint8_t ProtocolVer = 0;
  std::vector<uint8_t> CipherSuites;

  std::vector<uint8_t> Serialize() const;
};

// "handshake payload too short" under 66 bytes; nothing else is checked.
[[nodiscard]] base::Result<HandshakePayload> ParseHandshakePayload(std::span<const uint8_t> data);
// "invalid public key length" unless the key has 32 bytes.
[[nodiscard]] base::Result<HandshakePayload> NewClientHello(std::span<const uint8_t> publicKey);
[[nodiscard]] base::Result<HandshakePayload> NewClientFinish();
// The server's answer to a ClientHello; "invalid public key length" unless the key has 32 bytes.
[[nodiscard]] base::Result<HandshakePayload> NewServerHello(std::span<const uint8_t> publicKey);

}  // namespace protocol
