/*
 * Generates X25519 private keys, derives public keys from them and computes shared secrets through
 * OpenSSL's EVP calls. Keys go in and out as 32-byte arrays; both derivations load the private key
 * into an EVP_PKEY that lives for that one call, so nothing is kept between calls.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/random.h"

namespace crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Empties the thread's OpenSSL error queue, so that entries from this failure are not taken for
// the cause of a later one.
std::unexpected<base::Error> OpenSslFailure(std::string message) {
  ERR_clear_error();
  return base::Fail(std::move(message));
}

PkeyPtr LoadPrivateKey(const X25519Key& privateKey) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
}

}  // namespace

base::Result<X25519Key> GeneratePrivateKey() {
  // Any 32 bytes are a valid X25519 private key: clamping happens on use.
  X25519Key key;
  if (auto s = base::FillRandom(key); !s) return std::unexpected(std::move(s.error()));
  return key;
}

base::Result<X25519Key> PublicKey(const X25519Key& privateKey) {
  PkeyPtr key = LoadPrivateKey(privateKey);
  if (!key) return OpenSslFailure("x25519: EVP_PKEY_new_raw_private_key failed");
  X25519Key out;
  size_t size = out.size();
  // size goes in as the room in out and comes back as the bytes written, so any length but 32
  // fails too.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size()) {
    return OpenSslFailure("x25519: EVP_PKEY_get_raw_public_key failed");
  }
  return out;
}

base::Result<X25519Key> SharedSecret(const X25519Key& privateKey, std::span<const uint8_t, 32> peerPublic) {
  PkeyPtr key = LoadPrivateKey(privateKey);
  if (!key) return OpenSslFailure("x25519: EVP_PKEY_new_raw_private_key failed");
  // Everything below depends on the peer's key. OpenSSL refuses a low-order
  // point, whose secret would be all zeros and known to anyone watching.
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  X25519Key secret;
  size_t size = secret.size();
  // The chain stops at the first failure, so a null peer or ctx does not reach the calls after it.
  // The peer can be set only once derive_init has run.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != secret.size()) {
    Wipe(secret);
    return OpenSslFailure("invalid server public key");
  }
  return secret;
}

// A plain memset could be optimised away when the memory is not read again; OPENSSL_cleanse is
// not.
void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace crypto
