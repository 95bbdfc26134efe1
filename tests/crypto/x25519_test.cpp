/*
 * Checks X25519 key handling in three ways: fixed vectors pin the exact bytes, fresh random keys
 * must agree with each other, and peer keys of low order must be turned down. The fixed keys are
 * namespace constants built from hex by one helper, and Alice's private key also serves the
 * refusal test. Results arrive as value-or-error objects, so each test asserts success before it
 * dereferences them.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "crypto/hex.h"

namespace crypto {
namespace {

// The copy is bounded by both lengths: missing bytes stay zero and extra ones are dropped, without
// an error.
X25519Key Key(std::string_view hex) {
  auto bytes = testing::FromHex(hex);
  X25519Key key{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

// RFC 7748, section 6.1.
const X25519Key kAlicePrivate = Key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const X25519Key kAlicePublic = Key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const X25519Key kBobPrivate = Key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const X25519Key kBobPublic = Key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const X25519Key kShared = Key("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

TEST(X25519, ReferenceVectors) {
  auto alice = PublicKey(kAlicePrivate);
  auto bob = PublicKey(kBobPrivate);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(*alice, kAlicePublic);
  EXPECT_EQ(*bob, kBobPublic);

  // Each side combines its own private key with the other's public key, and both must reach the
  // same bytes.
  auto aliceShared = SharedSecret(kAlicePrivate, kBobPublic);
  auto bobShared = SharedSecret(kBobPrivate, kAlicePublic);
  ASSERT_TRUE(aliceShared.has_value()) << aliceShared.error().message();
  ASSERT_TRUE(bobShared.has_value());
  EXPECT_EQ(*aliceShared, kShared);
  EXPECT_EQ(*bobShared, kShared);
}

TEST(X25519, GeneratedKeysAgree) {
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto aPublic = PublicKey(*a);
  auto bPublic = PublicKey(*b);
  ASSERT_TRUE(aPublic && bPublic);
  auto ab = SharedSecret(*a, *bPublic);
  auto ba = SharedSecret(*b, *aPublic);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  // Multiplying such a point by a clamped scalar, a multiple of 8, gives zero whatever the private
  // key, so the result would hold no secret.
  const X25519Key lowOrder[] = {
      Key("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4 (u = 0)
      Key("0100000000000000000000000000000000000000000000000000000000000000"),  // order 4 (u = 1)
      Key("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),  // order 8
      Key("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),  // order 8
      Key("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p - 1
  };
  for (const auto& peer : lowOrder) {
    auto secret = SharedSecret(kAlicePrivate, peer);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().message(), "invalid server public key");
  }
}

TEST(X25519, WipeClearsEveryByte) {
  // Works on a copy that starts out non-zero, so an untouched key fails the comparison with the
  // zeroed one.
  X25519Key secret = kShared;
  Wipe(secret);
  EXPECT_EQ(secret, X25519Key{});
}

}  // namespace
}  // namespace crypto
