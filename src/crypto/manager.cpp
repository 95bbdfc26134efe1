// Seal and open with ChaCha20-Poly1305 through OpenSSL's EVP interface.
//
// An EVP_CIPHER_CTX must not be shared between threads, and allocating one
// per packet costs more than the cipher itself on small packets. So a Cipher
// keeps only its key, and each thread owns one sealing and one opening
// context, bound to the algorithm once and re-keyed (key + nonce) per call.
//
// The store's lock guards only the map. A lookup copies the shared_ptr under
// the read lock and the cipher runs with no lock held, so the two pumps never
// wait for each other.
#include "crypto/manager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "base/random.h"

namespace crypto {
namespace {

enum class Direction { Seal, Open };

// One thread's context for one direction, bound to ChaCha20-Poly1305.
class ThreadContext {
 public:
  explicit ThreadContext(Direction direction) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) return;
    int ok = direction == Direction::Seal
                 ? EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                 : EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    if (ok != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
      ERR_clear_error();
    }
  }
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* SealContext() {
  thread_local ThreadContext context(Direction::Seal);
  return context.get();
}

EVP_CIPHER_CTX* OpenContext() {
  thread_local ThreadContext context(Direction::Open);
  return context.get();
}

// Drops whatever OpenSSL queued for this thread so the queue cannot grow
// with every bad packet.
base::Status CipherFailure(std::string message) {
  ERR_clear_error();
  return base::Fail(std::move(message));
}

base::Status AuthFailure() { return base::Fail(std::string(kAuthFailedText)); }

}  // namespace

Cipher::Cipher(std::span<const uint8_t, KeySize> key) { std::copy(key.begin(), key.end(), key_.begin()); }

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Status Cipher::Seal(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> plaintext,
                          uint8_t* out) const {
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - TagSize) return base::Fail("plaintext too large");
  EVP_CIPHER_CTX* ctx = SealContext();
  if (ctx == nullptr) return CipherFailure("chacha20poly1305: cannot create cipher context");
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return CipherFailure("chacha20poly1305: EVP_EncryptInit_ex failed");
  }
  int n = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return CipherFailure("chacha20poly1305: EVP_EncryptUpdate failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, out + n, &tail) != 1)
    return CipherFailure("chacha20poly1305: EVP_EncryptFinal_ex failed");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TagSize, out + plaintext.size()) != 1) {
    return CipherFailure("chacha20poly1305: reading the tag failed");
  }
  return {};
}

base::Status Cipher::Open(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> sealed,
                          uint8_t* out) const {
  if (sealed.size() < TagSize) return AuthFailure();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return base::Fail("ciphertext too large");
  const size_t textSize = sealed.size() - TagSize;
  EVP_CIPHER_CTX* ctx = OpenContext();
  if (ctx == nullptr) return CipherFailure("chacha20poly1305: cannot create cipher context");
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) != 1) {
    return CipherFailure("chacha20poly1305: EVP_DecryptInit_ex failed");
  }
  // OpenSSL copies the tag; the cast only satisfies the ctrl signature.
  auto* tag = const_cast<uint8_t*>(sealed.data() + textSize);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TagSize, tag) != 1) {
    return CipherFailure("chacha20poly1305: setting the tag failed");
  }
  int n = 0;
  if (textSize > 0 && EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(textSize)) != 1) {
    OPENSSL_cleanse(out, textSize);
    return CipherFailure("chacha20poly1305: EVP_DecryptUpdate failed");
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, out + n, &tail) != 1) {
    // Never leave unauthenticated plaintext in the caller's buffer.
    OPENSSL_cleanse(out, textSize);
    ERR_clear_error();
    return AuthFailure();
  }
  return {};
}

std::shared_ptr<const Cipher> Manager::Find(uint32_t sessionID) const {
  std::shared_lock lock(mu_);
  auto it = sessionKeys.find(sessionID);
  return it == sessionKeys.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<const Cipher>> Manager::GetOrCreateKey(uint32_t sessionID) {
  if (auto existing = Find(sessionID)) return existing;
  std::array<uint8_t, KeySize> key;
  if (auto s = base::FillRandom(key); !s) return std::unexpected(std::move(s.error()));
  auto created = std::make_shared<const Cipher>(key);
  OPENSSL_cleanse(key.data(), key.size());
  std::unique_lock lock(mu_);
  // Another thread may have stored a key meanwhile; the stored one wins so
  // every caller seals under the same key.
  auto [it, inserted] = sessionKeys.try_emplace(sessionID, std::move(created));
  return it->second;
}

base::Status Manager::SetSessionKey(uint32_t sessionID, std::span<const uint8_t> key) {
  if (key.size() != KeySize) return base::Fail("invalid key size");
  auto cipher = std::make_shared<const Cipher>(key.first<KeySize>());
  std::unique_lock lock(mu_);
  sessionKeys.insert_or_assign(sessionID, std::move(cipher));
  return {};
}

void Manager::RemoveSessionKey(uint32_t sessionID) {
  std::unique_lock lock(mu_);
  sessionKeys.erase(sessionID);
}

base::Result<std::vector<uint8_t>> Manager::Encrypt(std::span<const uint8_t> plaintext, uint32_t sessionID) {
  std::vector<uint8_t> out(plaintext.size() + SealOverhead);
  auto n = EncryptInto(plaintext, sessionID, out);
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

base::Result<std::vector<uint8_t>> Manager::Decrypt(std::span<const uint8_t> ciphertext, uint32_t sessionID) {
  if (ciphertext.size() < NonceSize) return base::Fail("ciphertext too short");
  std::vector<uint8_t> out(ciphertext.size() >= SealOverhead ? ciphertext.size() - SealOverhead : 0);
  auto n = DecryptInto(ciphertext, sessionID, out);
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

// plaintext may start exactly at out.data() + NonceSize: the data path reads
// the IP packet there and seals it in place.
base::Result<size_t> Manager::EncryptInto(std::span<const uint8_t> plaintext, uint32_t sessionID,
                                          std::span<uint8_t> out) {
  const size_t sealedSize = plaintext.size() + SealOverhead;
  if (out.size() < sealedSize) return base::Fail("output buffer too small");
  auto cipher = GetOrCreateKey(sessionID);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  auto nonce = out.first<NonceSize>();
  if (auto s = RandomNonce(nonce); !s) return std::unexpected(std::move(s.error()));
  if (auto s = (*cipher)->Seal(nonce, plaintext, out.data() + NonceSize); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return sealedSize;
}

// out may start exactly at ciphertext.data() + NonceSize (open in place).
base::Result<size_t> Manager::DecryptInto(std::span<const uint8_t> ciphertext, uint32_t sessionID,
                                          std::span<uint8_t> out) {
  if (ciphertext.size() < NonceSize) return base::Fail("ciphertext too short");
  // Decrypt never creates a key: an unknown session reads like a forged
  // packet, so a stray datagram cannot grow the store.
  auto cipher = Find(sessionID);
  if (cipher == nullptr || ciphertext.size() < SealOverhead) return std::unexpected(AuthFailure().error());
  const size_t plainSize = ciphertext.size() - SealOverhead;
  if (out.size() < plainSize) return base::Fail("output buffer too small");
  auto nonce = ciphertext.first<NonceSize>();
  if (auto s = cipher->Open(nonce, ciphertext.subspan(NonceSize), out.data()); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return plainSize;
}

size_t Manager::Size() const {
  std::shared_lock lock(mu_);
  return sessionKeys.size();
}

std::shared_ptr<Manager> NewManager() { return std::make_shared<Manager>(); }

namespace {

// Bumped in a forked child: the child inherits the forking thread's unused
// nonces, and handing them out again would repeat nonces of the parent under
// the same key.
std::atomic<uint64_t> forkGeneration{0};

void OnForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Per-thread pool of random bytes; a nonce is the next 12 of them and each
// byte is handed out once. Nonces travel in the clear, so the pool is not
// secret and needs no wiping.
struct NoncePool {
  static constexpr size_t kBytes = NonceSize * 341;  // 4092 bytes, one getrandom per 341 nonces
  std::array<uint8_t, kBytes> bytes;
  size_t next = kBytes;  // empty until first use
  uint64_t generation = 0;
};

}  // namespace

base::Status RandomNonce(std::span<uint8_t, NonceSize> out) {
  static const bool atforkRegistered = pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
  if (!atforkRegistered) return base::FillRandom(out);  // cannot detect forks: no pooling
  thread_local NoncePool pool;
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (pool.next + NonceSize > pool.bytes.size() || pool.generation != generation) {
    if (auto s = base::FillRandom(pool.bytes); !s) return s;
    pool.next = 0;
    pool.generation = generation;
  }
  std::copy_n(pool.bytes.begin() + pool.next, NonceSize, out.begin());
  pool.next += NonceSize;
  return {};
}

}  // namespace crypto
