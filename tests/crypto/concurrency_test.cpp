// The two pumps seal and open at the same time while the handshake may still
// store keys; these run the store from several threads (also under TSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "crypto/manager.h"

namespace crypto {
namespace {

constexpr int kThreads = 4;

TEST(ManagerThreads, ConcurrentSealAndOpen) {
  Manager keys;
  ASSERT_TRUE(keys.SetSessionKey(1, std::vector<uint8_t>(KeySize, 0x5C)).has_value());
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> plain(64 + 100 * t, static_cast<uint8_t>(t));
      for (int i = 0; i < 500; ++i) {
        plain[0] = static_cast<uint8_t>(i);
        auto sealed = keys.Encrypt(plain, 1);
        if (!sealed) {
          ++failures;
          continue;
        }
        auto opened = keys.Decrypt(*sealed, 1);
        if (!opened || *opened != plain) ++failures;
        // A forged copy must fail on every thread too.
        (*sealed)[sealed->size() - 1] ^= 1;
        if (keys.Decrypt(*sealed, 1)) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

// Racing creators all end up with the one stored instance.
TEST(ManagerThreads, GetOrCreateKeyRaceHasOneWinner) {
  for (uint32_t session = 1; session <= 20; ++session) {
    Manager keys;
    std::vector<const Cipher*> seen(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        auto cipher = keys.GetOrCreateKey(session);
        seen[t] = cipher ? cipher->get() : nullptr;
      });
    }
    go = true;
    threads.clear();
    auto stored = keys.GetOrCreateKey(session);
    ASSERT_TRUE(stored.has_value());
    for (const Cipher* c : seen) EXPECT_EQ(c, stored->get()) << "session " << session;
    EXPECT_EQ(keys.Size(), 1u);
  }
}

// Readers keep sealing while a writer replaces the key: no crash, no race,
// and every seal opens under one of the two keys.
TEST(ManagerThreads, KeyReplacementDuringTraffic) {
  Manager keys;
  const std::vector<uint8_t> keyA(KeySize, 0xA1), keyB(KeySize, 0xB2);
  ASSERT_TRUE(keys.SetSessionKey(3, keyA).has_value());
  Manager withA, withB;
  ASSERT_TRUE(withA.SetSessionKey(3, keyA) && withB.SetSessionKey(3, keyB));
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads - 1; ++t) {
    threads.emplace_back([&] {
      const std::vector<uint8_t> plain(256, 0x77);
      for (int i = 0; i < 400; ++i) {
        auto sealed = keys.Encrypt(plain, 3);
        if (!sealed || (!withA.Decrypt(*sealed, 3) && !withB.Decrypt(*sealed, 3))) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      if (!keys.SetSessionKey(3, i % 2 ? keyA : keyB)) ++failures;
    }
  });
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(keys.Size(), 1u);
}

// More threads than one cipher keeps keyed contexts for: the ones that find
// them all taken key their own, and every thread gets what one thread alone
// would.
TEST(CipherThreads, MoreCallersThanKeyedContexts) {
  const std::vector<uint8_t> key(KeySize, 0x3A);
  const Cipher cipher(std::span<const uint8_t, KeySize>(key.data(), KeySize));
  constexpr int kCallers = 6;
  auto nonceOf = [](int t, int i) {
    std::array<uint8_t, NonceSize> nonce{};
    nonce[0] = static_cast<uint8_t>(t);
    nonce[1] = static_cast<uint8_t>(i);
    return nonce;
  };
  auto plainOf = [](int t) { return std::vector<uint8_t>(40 + 24 * t, static_cast<uint8_t>(t)); };
  // What one thread gets, first.
  std::vector<std::vector<std::vector<uint8_t>>> want(kCallers);
  for (int t = 0; t < kCallers; ++t) {
    for (int i = 0; i < 200; ++i) {
      std::vector<uint8_t> out(plainOf(t).size() + TagSize);
      ASSERT_TRUE(cipher.Seal(nonceOf(t, i), plainOf(t), out.data()));
      want[t].push_back(std::move(out));
    }
  }
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const auto plain = plainOf(t);
      std::vector<uint8_t> sealed(plain.size() + TagSize), opened(plain.size());
      for (int i = 0; i < 200; ++i) {
        if (!cipher.Seal(nonceOf(t, i), plain, sealed.data()) || sealed != want[t][i]) ++failures;
        if (!cipher.Open(nonceOf(t, i), want[t][i], opened.data()) || opened != plain) ++failures;
      }
    });
  }
  go = true;
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RandomNonceThreads, NoNonceRepeatsAcrossThreads) {
  constexpr int kPerThread = 2000;  // several pool refills per thread
  std::vector<std::vector<std::array<uint8_t, NonceSize>>> drawn(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      drawn[t].resize(kPerThread);
      for (auto& nonce : drawn[t]) {
        if (!RandomNonce(nonce)) nonce.fill(0);
      }
    });
  }
  threads.clear();
  std::set<std::array<uint8_t, NonceSize>> unique;
  for (const auto& list : drawn) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace crypto
