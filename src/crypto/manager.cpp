// Seal and open with ChaCha20-Poly1305 through OpenSSL's EVP interface.
//
// An EVP_CIPHER_CTX must not be shared between threads, allocating one per
// packet costs more than the cipher itself on small packets, and so does
// keying one per packet (OpenSSL 3 walks parameter lists for every key it is
// given). So each Cipher keeps a few contexts keyed once with its key; a call
// takes a free one with an atomic flag and gives it only the nonce. A call
// that finds them all taken uses its thread's own context, bound to the
// algorithm once and keyed for that call, as every call did before.
//
// The store's lock guards only the map. A lookup copies the shared_ptr under
// the read lock and the cipher runs with no lock held, so the two pumps never
// wait for each other.
#include "crypto/manager.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "base/random.h"

namespace crypto {
namespace {

enum class Direction { Seal, Open };

// Fetched once: naming the algorithm with EVP_chacha20_poly1305() makes
// OpenSSL look the implementation up again for every context it binds.
const EVP_CIPHER* Algorithm() {
  static EVP_CIPHER* const algorithm = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return algorithm;
}

// A context bound to the algorithm for one direction, keyed with key when
// it is not null; null when OpenSSL cannot make one.
EVP_CIPHER_CTX* NewContext(Direction direction, const uint8_t* key) {
  const EVP_CIPHER* algorithm = Algorithm();
  if (algorithm == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  int ok = direction == Direction::Seal ? EVP_EncryptInit_ex(ctx, algorithm, nullptr, key, nullptr)
                                        : EVP_DecryptInit_ex(ctx, algorithm, nullptr, key, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// One thread's unkeyed context for one direction.
class ThreadContext {
 public:
  explicit ThreadContext(Direction direction) : ctx_(NewContext(direction, nullptr)) {}
  ~ThreadContext() { EVP_CIPHER_CTX_free(ctx_); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

EVP_CIPHER_CTX* ThreadSealContext() {
  thread_local ThreadContext context(Direction::Seal);
  return context.get();
}

EVP_CIPHER_CTX* ThreadOpenContext() {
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

// The tag, through the parameter OpenSSL 3's ctrl call would build for it.
bool TagParameter(EVP_CIPHER_CTX* ctx, uint8_t* tag, Direction direction) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TagSize),
                          OSSL_PARAM_construct_end()};
  return (direction == Direction::Seal ? EVP_CIPHER_CTX_get_params(ctx, params)
                                       : EVP_CIPHER_CTX_set_params(ctx, params)) == 1;
}

}  // namespace

// A context for one call: one of the cipher's keyed ones, taken for the
// call's length, or the thread's own with the key to give it.
class Cipher::Held {
 public:
  Held(const Cipher& cipher, Direction direction) {
    auto& contexts = direction == Direction::Seal ? cipher.sealContexts_ : cipher.openContexts_;
    for (KeyedContext& slot : contexts) {
      if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire)) continue;
      if (slot.ctx == nullptr) slot.ctx = NewContext(direction, cipher.key_.data());
      if (slot.ctx == nullptr) {
        slot.busy.store(false, std::memory_order_release);
        break;
      }
      slot_ = &slot;
      ctx_ = slot.ctx;
      return;
    }
    ctx_ = direction == Direction::Seal ? ThreadSealContext() : ThreadOpenContext();
    key_ = cipher.key_.data();
  }
  ~Held() {
    if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  EVP_CIPHER_CTX* ctx() const { return ctx_; }
  // What the call gives the context with the nonce: null for a keyed one.
  const uint8_t* key() const { return key_; }

 private:
  KeyedContext* slot_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const uint8_t* key_ = nullptr;
};

Cipher::Cipher(std::span<const uint8_t, KeySize> key) { std::copy(key.begin(), key.end(), key_.begin()); }

Cipher::~Cipher() {
  // Freeing a context wipes the key it holds.
  for (auto* contexts : {&sealContexts_, &openContexts_}) {
    for (KeyedContext& slot : *contexts) EVP_CIPHER_CTX_free(slot.ctx);
  }
  OPENSSL_cleanse(key_.data(), key_.size());
}

base::Status Cipher::Seal(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> plaintext,
                          uint8_t* out) const {
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - TagSize) return base::Fail("plaintext too large");
  Held held(*this, Direction::Seal);
  EVP_CIPHER_CTX* ctx = held.ctx();
  if (ctx == nullptr) return CipherFailure("chacha20poly1305: cannot create cipher context");
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, held.key(), nonce.data()) != 1) {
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
  if (!TagParameter(ctx, out + plaintext.size(), Direction::Seal)) {
    return CipherFailure("chacha20poly1305: reading the tag failed");
  }
  return {};
}

base::Status Cipher::Open(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> sealed,
                          uint8_t* out) const {
  if (sealed.size() < TagSize) return AuthFailure();
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return base::Fail("ciphertext too large");
  const size_t textSize = sealed.size() - TagSize;
  Held held(*this, Direction::Open);
  EVP_CIPHER_CTX* ctx = held.ctx();
  if (ctx == nullptr) return CipherFailure("chacha20poly1305: cannot create cipher context");
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, held.key(), nonce.data()) != 1) {
    return CipherFailure("chacha20poly1305: EVP_DecryptInit_ex failed");
  }
  // OpenSSL copies the tag; the cast only satisfies the parameter's type.
  if (!TagParameter(ctx, const_cast<uint8_t*>(sealed.data() + textSize), Direction::Open)) {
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

base::Result<size_t> Manager::EncryptInto(std::span<const uint8_t> plaintext, uint32_t sessionID,
                                          std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + SealOverhead) return base::Fail("output buffer too small");
  auto cipher = GetOrCreateKey(sessionID);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  return SealPayload(**cipher, plaintext, out);
}

base::Result<size_t> Manager::DecryptInto(std::span<const uint8_t> ciphertext, uint32_t sessionID,
                                          std::span<uint8_t> out) {
  // Decrypt never creates a key: an unknown session reads like a forged
  // packet, so a stray datagram cannot grow the store.
  return OpenPayload(Find(sessionID).get(), ciphertext, out);
}

base::Result<size_t> SealPayload(const Cipher& cipher, std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  const size_t sealedSize = plaintext.size() + SealOverhead;
  if (out.size() < sealedSize) return base::Fail("output buffer too small");
  auto nonce = out.first<NonceSize>();
  if (auto s = RandomNonce(nonce); !s) return std::unexpected(std::move(s.error()));
  if (auto s = cipher.Seal(nonce, plaintext, out.data() + NonceSize); !s) return std::unexpected(std::move(s.error()));
  return sealedSize;
}

base::Result<size_t> OpenPayload(const Cipher* cipher, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (payload.size() < NonceSize) return base::Fail("ciphertext too short");
  if (cipher == nullptr || payload.size() < SealOverhead) return std::unexpected(AuthFailure().error());
  const size_t plainSize = payload.size() - SealOverhead;
  if (out.size() < plainSize) return base::Fail("output buffer too small");
  if (auto s = cipher->Open(payload.first<NonceSize>(), payload.subspan(NonceSize), out.data()); !s) {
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
