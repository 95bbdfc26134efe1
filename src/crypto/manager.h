// Session key store: one immutable ChaCha20-Poly1305 instance per session.
// A sealed payload is nonce (12) | ciphertext (n) | tag (16), no associated data.
#pragma once

#include <openssl/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace crypto {

inline constexpr size_t KeySize = 32;
inline constexpr size_t NonceSize = 12;
inline constexpr size_t TagSize = 16;
inline constexpr size_t SealOverhead = NonceSize + TagSize;  // 28

// Authentication failure of Open: wrong key, changed bytes or too short.
inline constexpr std::string_view kAuthFailedText = "chacha20poly1305: message authentication failed";

// A keyed cipher. Its key never changes after construction and it may be
// used by many threads at once: a call takes one of the cipher's own
// contexts, keyed once, and sets only the nonce; when every one of them is in
// use by another thread, it keys a context of its thread's for that call.
class Cipher {
 public:
  explicit Cipher(std::span<const uint8_t, KeySize> key);
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Seals plaintext under nonce into out (plaintext.size() + TagSize bytes:
  // ciphertext then tag). out may alias plaintext exactly (in place).
  [[nodiscard]] base::Status Seal(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> plaintext,
                                  uint8_t* out) const;
  // Opens ciphertext-and-tag under nonce into out (size - TagSize bytes).
  [[nodiscard]] base::Status Open(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> sealed,
                                  uint8_t* out) const;

 private:
  // A context keyed with key_ for one direction, held by one call at a time.
  struct KeyedContext {
    std::atomic<bool> busy{false};  // a call holds it; its acquire orders ctx
    EVP_CIPHER_CTX* ctx = nullptr;  // made and keyed by the first call that holds it
  };
  // Two per direction: the server seals for a session on two threads (one at
  // a time), and a third caller at once is rare enough to pay for keying.
  static constexpr size_t kContexts = 2;
  class Held;

  std::array<uint8_t, KeySize> key_;  // wiped on destruction
  mutable std::array<KeyedContext, kContexts> sealContexts_, openContexts_;
};

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] base::Result<std::shared_ptr<const Cipher>> GetOrCreateKey(uint32_t sessionID);
  // "invalid key size" unless key has 32 bytes; the key is copied.
  [[nodiscard]] base::Status SetSessionKey(uint32_t sessionID, std::span<const uint8_t> key);
  // Forgets a session's key; nothing opens under it afterwards.
  void RemoveSessionKey(uint32_t sessionID);
  // nonce | ciphertext | tag in one new buffer of n + 28 bytes.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext, uint32_t sessionID);
  // "ciphertext too short" under 12 bytes; never creates a key.
  [[nodiscard]] base::Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> ciphertext, uint32_t sessionID);

  // The same rules into caller-owned buffers.
  // EncryptInto writes n + 28 bytes to out; DecryptInto writes n - 28 bytes.
  [[nodiscard]] base::Result<size_t> EncryptInto(std::span<const uint8_t> plaintext, uint32_t sessionID,
                                                 std::span<uint8_t> out);
  [[nodiscard]] base::Result<size_t> DecryptInto(std::span<const uint8_t> ciphertext, uint32_t sessionID,
                                                 std::span<uint8_t> out);

  size_t Size() const;

 private:
  std::shared_ptr<const Cipher> Find(uint32_t sessionID) const;

  mutable std::shared_mutex mu_;  // guards sessionKeys
  std::unordered_map<uint32_t, std::shared_ptr<const Cipher>> sessionKeys;
};

std::shared_ptr<Manager> NewManager();

// 12-byte nonces from a per-thread buffer refilled from the system's secure
// random source, so a nonce costs no system call.
[[nodiscard]] base::Status RandomNonce(std::span<uint8_t, NonceSize> out);

// The sealed payload's rules for a cipher already in hand; the key store and
// the data path both seal and open through these.
// SealPayload writes a fresh nonce, the ciphertext and the tag to out
// (plaintext.size() + SealOverhead bytes; plaintext may start exactly at
// out.data() + NonceSize) and returns that size.
[[nodiscard]] base::Result<size_t> SealPayload(const Cipher& cipher, std::span<const uint8_t> plaintext,
                                               std::span<uint8_t> out);
// OpenPayload opens nonce | ciphertext | tag into out (which may start
// exactly at payload.data() + NonceSize) and returns the plaintext's size.
// "ciphertext too short" under a nonce's length; no cipher (no key for the
// session) or no room for a tag reads as a forgery: kAuthFailedText.
[[nodiscard]] base::Result<size_t> OpenPayload(const Cipher* cipher, std::span<const uint8_t> payload,
                                               std::span<uint8_t> out);

}  // namespace crypto
