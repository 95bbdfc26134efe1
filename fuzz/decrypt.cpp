// Arbitrary bytes as a sealed payload under a fixed session key: Decrypt must
// fail cleanly (too short or not authentic) and never add a key. Whatever
// opens (the seeds are sealed under that key) re-seals under its own nonce
// to the same bytes, and DecryptInto agrees with Decrypt; the input itself
// sealed afresh must round-trip.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/manager.h"
#include "fuzz_keys.h"

namespace {

constexpr uint32_t kSession = 1;

crypto::Manager& Keys() {
  static crypto::Manager* keys = [] {
    auto* m = new crypto::Manager;
    if (!m->SetSessionKey(kSession, fuzzkeys::DecryptKey())) std::abort();
    return m;
  }();
  return *keys;
}

const crypto::Cipher& Cipher() {
  static const crypto::Cipher* cipher = new crypto::Cipher(fuzzkeys::DecryptKey());
  return *cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crypto::Manager& keys = Keys();
  std::span<const uint8_t> input(data, size);

  for (uint32_t session : {kSession, kSession + 1}) {
    auto opened = keys.Decrypt(input, session);
    if (opened) {
      if (session != kSession || opened->size() + crypto::SealOverhead != size) std::abort();
      std::vector<uint8_t> again(size);
      std::copy(data, data + crypto::NonceSize, again.begin());
      auto nonce = std::span<const uint8_t, crypto::NonceSize>(data, crypto::NonceSize);
      if (!Cipher().Seal(nonce, *opened, again.data() + crypto::NonceSize) ||
          !std::equal(again.begin(), again.end(), data)) {
        std::abort();
      }
      std::vector<uint8_t> into(opened->size());
      auto n = keys.DecryptInto(input, session, into);
      if (!n || *n != into.size() || into != *opened) std::abort();
      continue;
    }
    std::string_view text = opened.error().message();
    bool expected = size < crypto::NonceSize ? text == "ciphertext too short" : text == crypto::kAuthFailedText;
    if (!expected) std::abort();
  }
  if (keys.Size() != 1) std::abort();

  auto sealed = keys.Encrypt(input, kSession);
  if (!sealed || sealed->size() != size + crypto::SealOverhead) std::abort();
  auto back = keys.Decrypt(*sealed, kSession);
  if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size) std::abort();
  return 0;
}
