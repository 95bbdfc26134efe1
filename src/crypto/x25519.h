// X25519 (RFC 7748) through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace crypto {

using X25519Key = std::array<uint8_t, 32>;

// A private key of 32 bytes from the system's secure random source.
[[nodiscard]] base::Result<X25519Key> GeneratePrivateKey();
// The public key: X25519(privateKey, 9).
[[nodiscard]] base::Result<X25519Key> PublicKey(const X25519Key& privateKey);
// The shared secret X25519(privateKey, peerPublic). A low-order peer key
// would give all zeros; that fails with "invalid server public key" instead.
[[nodiscard]] base::Result<X25519Key> SharedSecret(const X25519Key& privateKey,
                                                   std::span<const uint8_t, 32> peerPublic);

// Overwrites key material so it does not linger in memory.
void Wipe(std::span<uint8_t> secret);

}  // namespace crypto
