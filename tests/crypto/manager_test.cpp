/*
 * Tests the session key store: sealing and opening, replacing a key, creating one on first use,
 * and drawing nonces on both sides of a fork. Sealed data is the nonce, then ciphertext as long as
 * the plaintext, then the tag, and many sizes and offsets below rest on that layout. The fixture
 * stores a key for kSession before each of its tests, so their Size() starts at 1; the other store
 * test builds an empty Manager of its own.
 */
#include "crypto/manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace crypto {
namespace {

constexpr uint32_t kSession = 0x01020304;

std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(KeySize, fill); }

// Gives the same bytes on each call, so tests can call it again for the expected value. As 13 is
// odd, the pattern repeats only after 256 bytes, and shifted data would show.
std::vector<uint8_t> Sample(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

// A failed ASSERT here returns from this helper only, and the calling test runs on; `what` tells
// which input it was.
void ExpectAuthFailure(const base::Result<std::vector<uint8_t>>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().message(), kAuthFailedText) << what;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keys->SetSessionKey(kSession, Key(0x11)).has_value()); }
  std::shared_ptr<Manager> keys = NewManager();
};

TEST_F(ManagerTest, RoundTripsPlaintextsOfAnySize) {
  // Covers the empty plaintext and both sides of a 16-byte boundary.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1420u, 65507u}) {
    auto sealed = keys->Encrypt(Sample(n), kSession);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), n + SealOverhead);
    auto opened = keys->Decrypt(*sealed, kSession);
    ASSERT_TRUE(opened.has_value()) << n << ": " << opened.error().message();
    EXPECT_EQ(*opened, Sample(n));
  }
}

TEST_F(ManagerTest, TwoSealsOfTheSamePlaintextDiffer) {
  auto a = keys->Encrypt(Sample(100), kSession);
  auto b = keys->Encrypt(Sample(100), kSession);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Compares the leading nonces on their own: they must differ, not just the bytes sealed under
  // them.
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + NonceSize, b->begin()));
}

TEST_F(ManagerTest, AnySingleByteFlipFailsAuthentication) {
  auto sealed = keys->Encrypt(Sample(40), kSession);
  ASSERT_TRUE(sealed.has_value());
  for (size_t i = 0; i < sealed->size(); ++i) {
    // Flips the lowest and the highest bit of each byte in a fresh copy, so nonce, ciphertext and
    // tag are all covered: 12 + 40 + 16 = 68 bytes.
    for (uint8_t mask : {0x01, 0x80}) {
      auto changed = *sealed;
      changed[i] ^= mask;
      ExpectAuthFailure(keys->Decrypt(changed, kSession), "byte " + std::to_string(i));
    }
  }
}

TEST_F(ManagerTest, ShortInputs) {
  auto sealed = keys->Encrypt({}, kSession);
  ASSERT_TRUE(sealed.has_value());
  // An empty plaintext still costs a 12-byte nonce and a 16-byte tag.
  ASSERT_EQ(sealed->size(), 28u);

  // Below 12 bytes there is no whole nonce, which has its own message. From 12 to 27 bytes the
  // nonce is there but the tag is cut, and that must read like any forgery.
  for (size_t n = 0; n < NonceSize; ++n) {
    auto r = keys->Decrypt(std::span(*sealed).first(n), kSession);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().message(), "ciphertext too short") << n;
  }
  for (size_t n = NonceSize; n < SealOverhead; ++n) {
    ExpectAuthFailure(keys->Decrypt(std::span(*sealed).first(n), kSession), std::to_string(n) + " bytes");
  }
}

TEST_F(ManagerTest, UnknownSessionFailsWithoutCreatingAKey) {
  auto sealed = keys->Encrypt(Sample(10), kSession);
  ASSERT_TRUE(sealed.has_value());
  ExpectAuthFailure(keys->Decrypt(*sealed, kSession + 1), "unknown session");
  // Even an input too short to be anything reads as forged, not as missing.
  ExpectAuthFailure(keys->Decrypt(Sample(12), 77), "unknown session, 12 bytes");
  // Decrypt must not add a key for an unknown session, whereas Encrypt does.
  EXPECT_EQ(keys->Size(), 1u);
}

TEST_F(ManagerTest, SetSessionKeyChecksTheSize) {
  for (size_t n : {0u, 31u, 33u}) {
    auto s = keys->SetSessionKey(9, std::vector<uint8_t>(n, 1));
    ASSERT_FALSE(s.has_value()) << n;
    EXPECT_EQ(s.error().message(), "invalid key size");
  }
  // The rejected sizes left no entry behind for session 9.
  EXPECT_EQ(keys->Size(), 1u);
}

TEST_F(ManagerTest, SecondKeyReplacesTheFirst) {
  auto underFirst = keys->Encrypt(Sample(20), kSession);
  ASSERT_TRUE(underFirst.has_value());
  ASSERT_TRUE(keys->SetSessionKey(kSession, Key(0x22)).has_value());
  EXPECT_EQ(keys->Size(), 1u);
  ExpectAuthFailure(keys->Decrypt(*underFirst, kSession), "sealed under the replaced key");

  // A store that only knows the second key opens what is sealed now.
  Manager other;
  ASSERT_TRUE(other.SetSessionKey(kSession, Key(0x22)).has_value());
  auto underSecond = keys->Encrypt(Sample(20), kSession);
  ASSERT_TRUE(underSecond.has_value());
  auto opened = other.Decrypt(*underSecond, kSession);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, Sample(20));
}

TEST_F(ManagerTest, KeyBufferIsCopied) {
  auto key = Key(0x33);
  ASSERT_TRUE(keys->SetSessionKey(5, key).has_value());
  auto sealed = keys->Encrypt(Sample(8), 5);
  // Cleared between sealing and opening: if the store only pointed at this buffer, Decrypt would
  // now use a zeroed key and fail.
  std::fill(key.begin(), key.end(), 0);  // the caller reuses its buffer
  ASSERT_TRUE(sealed.has_value());
  auto opened = keys->Decrypt(*sealed, 5);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, Sample(8));
}

TEST(Manager, GetOrCreateKeyKeepsTheFirstKey) {
  Manager keys;
  auto first = keys.GetOrCreateKey(42);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(keys.Size(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto again = keys.GetOrCreateKey(42);
    ASSERT_TRUE(again.has_value());
    // Compares addresses, so it must be the very same stored cipher and not an equal one.
    EXPECT_EQ(again->get(), first->get());
  }
  // Encrypt under a fresh ID creates the key that Decrypt then finds.
  auto sealed = keys.Encrypt(Sample(30), 43);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(keys.Size(), 2u);
  auto opened = keys.Decrypt(*sealed, 43);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, Sample(30));
  // Two created keys are not the same key.
  ExpectAuthFailure(keys.Decrypt(*sealed, 42), "other session");
}

// The data path seals the IP packet in place after a reserved header and
// opens in place after the nonce.
TEST_F(ManagerTest, InPlaceForms) {
  const size_t n = 300;
  std::vector<uint8_t> buffer(2048, 0);
  // The plaintext sits 12 bytes into the area, exactly where its ciphertext will go, so sealing
  // overwrites it in place. With n = 300 the area takes 328 bytes from offset 16.
  std::span<uint8_t> sealedArea(buffer.data() + 16, n + SealOverhead);
  std::copy_n(Sample(n).begin(), n, sealedArea.begin() + NonceSize);
  auto sealedSize = keys->EncryptInto(sealedArea.subspan(NonceSize, n), kSession, sealedArea);
  ASSERT_TRUE(sealedSize.has_value());
  EXPECT_EQ(*sealedSize, n + SealOverhead);

  // Opened into a separate buffer first, because DecryptInto below overwrites the ciphertext.
  auto copy = keys->Decrypt(sealedArea, kSession);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, Sample(n));

  auto plainSize = keys->DecryptInto(sealedArea, kSession, sealedArea.subspan(NonceSize));
  ASSERT_TRUE(plainSize.has_value());
  EXPECT_EQ(*plainSize, n);
  EXPECT_TRUE(std::equal(sealedArea.begin() + NonceSize, sealedArea.begin() + NonceSize + n, Sample(n).begin()));

  // One byte short of the 328 needed.
  std::vector<uint8_t> small(n + SealOverhead - 1);
  auto tooSmall = keys->EncryptInto(Sample(n), kSession, small);
  ASSERT_FALSE(tooSmall.has_value());
  EXPECT_EQ(tooSmall.error().message(), "output buffer too small");
}

TEST(RandomNonce, ForkedChildDrawsOtherNonces) {
  std::array<uint8_t, NonceSize> first;
  ASSERT_TRUE(RandomNonce(first).has_value());  // the pool now holds unused nonces

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, including the pool of unused nonces.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<uint8_t, NonceSize> nonce{};
    // The child reports through the pipe and its exit status, since a failed expectation there
    // would not reach the parent's test result.
    bool ok = RandomNonce(nonce).has_value() && write(fds[1], nonce.data(), nonce.size()) == NonceSize;
    // _exit skips the exit handlers and buffered output inherited from the parent, and keeps the
    // child from running the remaining tests.
    _exit(ok ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child ends
  // without writing.
  close(fds[1]);
  std::array<uint8_t, NonceSize> fromChild{};
  ssize_t got = read(fds[0], fromChild.data(), fromChild.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(NonceSize));

  std::array<uint8_t, NonceSize> next;
  ASSERT_TRUE(RandomNonce(next).has_value());
  // The parent's next draw is the one to compare: a child still using the copied pool would have
  // drawn that same nonce.
  EXPECT_NE(fromChild, next);
  EXPECT_NE(next, first);
}

}  // namespace
}  // namespace crypto
