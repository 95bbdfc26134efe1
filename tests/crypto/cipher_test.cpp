// Known-answer tests of Cipher against RFC 8439, section 2.8.2.
//
// That vector binds 12 bytes of associated data, which sealed payloads never
// carry. The ciphertext does not depend on them, so it is compared as is;
// the tag is checked against Poly1305 over the no-associated-data layout,
// keyed with the vector's one-time key, and that helper is itself first
// checked against the vector's own tag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string_view>

#include "crypto/hex.h"
#include "crypto/manager.h"

namespace crypto {
namespace {

using testing::FromHex;

constexpr std::string_view kPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
const auto kKey = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto kNonce = FromHex("07000000 4041424344454647");
const auto kAad = FromHex("50515253c0c1c2c3c4c5c6c7");
const auto kOneTimeKey = FromHex("7bac2b252db447af09b67a55a4e955840ae1d6731075d9eb2a9375783ed553ff");
const auto kCiphertext = FromHex(R"(
  d3 1a 8d 34 64 8e 60 db 7b 86 af bc 53 ef 7e c2 a4 ad ed 51 29 6e 08 fe a9 e2 b5 a7 36 ee 62 d6
  3d be a4 5e 8c a9 67 12 82 fa fb 69 da 92 72 8b 1a 71 de 0a 9e 06 0b 29 05 d6 a5 b6 7e cd 3b 36
  92 dd bd 7f 2d 77 8b 8c 98 03 ae e3 28 09 1b 58 fa b3 24 e4 fa d6 75 94 55 85 80 8b 48 31 d7 bc
  3f f4 de f0 8e 4b 7a 9d e5 76 d2 65 86 ce c6 4b 61 16)");
const auto kTagWithAad = FromHex("1ae10b594f09e26a7e902ecbd0600691");

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The AEAD construction's tag: Poly1305 over aad, ciphertext (each padded to
// 16 bytes) and both lengths as little-endian 64-bit numbers.
std::vector<uint8_t> AeadTag(const std::vector<uint8_t>& oneTimeKey, const std::vector<uint8_t>& aad,
                             const std::vector<uint8_t>& ciphertext) {
  std::vector<uint8_t> data = aad;
  data.resize((data.size() + 15) / 16 * 16);
  data.insert(data.end(), ciphertext.begin(), ciphertext.end());
  data.resize((data.size() + 15) / 16 * 16);
  for (uint64_t length : {uint64_t{aad.size()}, uint64_t{ciphertext.size()}}) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::vector<uint8_t> tag(16);
  size_t size = 0;
  bool ok = EVP_MAC_init(ctx, oneTimeKey.data(), oneTimeKey.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, tag.data(), &size, 16) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || size != 16) return {};
  return tag;
}

TEST(Cipher, ReferenceTagHelperMatchesTheVector) { EXPECT_EQ(AeadTag(kOneTimeKey, kAad, kCiphertext), kTagWithAad); }

TEST(Cipher, SealMatchesTheReferenceVector) {
  Cipher cipher(std::span<const uint8_t, KeySize>(kKey.data(), KeySize));
  const auto plaintext = Bytes(kPlaintext);
  std::vector<uint8_t> expected = kCiphertext;
  const auto tag = AeadTag(kOneTimeKey, {}, kCiphertext);
  ASSERT_EQ(tag.size(), 16u);
  expected.insert(expected.end(), tag.begin(), tag.end());

  // Twice: the second seal reuses this thread's context and must not carry
  // state over from the first.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> out(plaintext.size() + TagSize);
    ASSERT_TRUE(cipher.Seal(std::span<const uint8_t, NonceSize>(kNonce.data(), NonceSize), plaintext, out.data()));
    EXPECT_EQ(out, expected) << "round " << round;
  }

  // In place: plaintext and output share the buffer.
  std::vector<uint8_t> buffer = plaintext;
  buffer.resize(plaintext.size() + TagSize);
  ASSERT_TRUE(cipher.Seal(std::span<const uint8_t, NonceSize>(kNonce.data(), NonceSize),
                          std::span(buffer.data(), plaintext.size()), buffer.data()));
  EXPECT_EQ(buffer, expected);

  std::vector<uint8_t> opened(plaintext.size());
  ASSERT_TRUE(cipher.Open(std::span<const uint8_t, NonceSize>(kNonce.data(), NonceSize), expected, opened.data()));
  EXPECT_EQ(opened, plaintext);
}

TEST(Cipher, OpenRejectsATagMadeWithAssociatedData) {
  Cipher cipher(std::span<const uint8_t, KeySize>(kKey.data(), KeySize));
  std::vector<uint8_t> sealed = kCiphertext;
  sealed.insert(sealed.end(), kTagWithAad.begin(), kTagWithAad.end());
  std::vector<uint8_t> opened(kCiphertext.size(), 0xAA);
  auto s = cipher.Open(std::span<const uint8_t, NonceSize>(kNonce.data(), NonceSize), sealed, opened.data());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kAuthFailedText);
  // No unauthenticated plaintext is left behind.
  EXPECT_THAT(opened, ::testing::Each(0));
}

// Each cipher keys its contexts once: interleaved calls of two ciphers on
// one thread, and an open that failed in between, never mix their keys or
// carry state into the next call.
TEST(Cipher, InterleavedCiphersKeepTheirOwnKeys) {
  std::vector<uint8_t> otherKey = kKey;
  otherKey[0] ^= 1;
  Cipher a(std::span<const uint8_t, KeySize>(kKey.data(), KeySize));
  Cipher b(std::span<const uint8_t, KeySize>(otherKey.data(), KeySize));
  const std::span<const uint8_t, NonceSize> nonce(kNonce.data(), NonceSize);
  const auto plaintext = Bytes(kPlaintext);
  std::vector<uint8_t> expected = kCiphertext;
  const auto tag = AeadTag(kOneTimeKey, {}, kCiphertext);
  expected.insert(expected.end(), tag.begin(), tag.end());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> fromA(plaintext.size() + TagSize), fromB(plaintext.size() + TagSize);
    ASSERT_TRUE(a.Seal(nonce, plaintext, fromA.data()));
    ASSERT_TRUE(b.Seal(nonce, plaintext, fromB.data()));
    EXPECT_EQ(fromA, expected);
    EXPECT_NE(fromB, expected);
    std::vector<uint8_t> opened(plaintext.size());
    EXPECT_FALSE(a.Open(nonce, fromB, opened.data()));
    ASSERT_TRUE(b.Open(nonce, fromB, opened.data()));
    EXPECT_EQ(opened, plaintext);
    ASSERT_TRUE(a.Open(nonce, fromA, opened.data()));
    EXPECT_EQ(opened, plaintext);
  }
}

}  // namespace
}  // namespace crypto
