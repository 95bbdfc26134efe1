// Arbitrary bytes as a sealed payload under a fixed session key: Decrypt must
// fail cleanly (too short or not authentic) and never add a key. Whatever
// opens, or the input itself sealed afresh, must round-trip.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "crypto/manager.h"

namespace {

constexpr uint32_t kSession = 1;

crypto::Manager& Keys() {
  static crypto::Manager* keys = [] {
    auto* m = new crypto::Manager;
    std::array<uint8_t, crypto::KeySize> key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xF0 ^ i);
    if (!m->SetSessionKey(kSession, key)) std::abort();
    return m;
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  crypto::Manager& keys = Keys();
  std::span<const uint8_t> input(data, size);

  for (uint32_t session : {kSession, kSession + 1}) {
    auto opened = keys.Decrypt(input, session);
    if (opened) {
      // Only a forged tag could get here for random input, and only under
      // the known key.
      if (session != kSession || opened->size() + crypto::SealOverhead != size) std::abort();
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
