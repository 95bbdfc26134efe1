/*
 * Pins down the byte layout of a handshake payload and the messages built from it. A sample with
 * distinct values in its fields is serialized and checked offset by offset, then parsed back.
 * Further tests probe the smallest size the parser takes, and the two hello builders run through
 * one shared table, so both sides face the same checks.
 */
#include "protocol/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace protocol {
namespace {

using ::testing::ElementsAre;

// Key bytes run 1 to 32 and nonce bytes 0x80 to 0x97, so the ranges don't overlap and a shifted or
// swapped field shows up at its offset.
HandshakePayload Sample() {
  HandshakePayload h;
  h.Type = HandshakeTypeServerHello;
  for (size_t i = 0; i < h.PublicKey.size(); ++i) h.PublicKey[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < h.Nonce.size(); ++i) h.Nonce[i] = static_cast<uint8_t>(0x80 + i);
  h.Timestamp = 0x0102030405060708;
  h.ProtocolVer = 1;
  h.CipherSuites = {1, 2, 3};
  return h;
}

TEST(HandshakePayload, SerializeFollowsTheLayout) {
  auto bytes = Sample().Serialize();
  // 69 is 1 type byte, 32 of key, 24 of nonce, 8 of timestamp, 1 of version and 3 suites. The
  // offsets below probe the first and last byte of the key and nonce.
  ASSERT_EQ(bytes.size(), 69u);
  EXPECT_EQ(bytes[0], HandshakeTypeServerHello);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[32], 32);
  EXPECT_EQ(bytes[33], 0x80);
  EXPECT_EQ(bytes[56], 0x80 + 23);
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 57, bytes.begin() + 65),
              ElementsAre(0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08));
  EXPECT_EQ(bytes[65], 1);
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin() + 66, bytes.end()), ElementsAre(1, 2, 3));
}

TEST(HandshakePayload, RoundTripsEveryField) {
  HandshakePayload in = Sample();
  // With all 64 bits set, a timestamp cut to fewer bits on the way would no longer compare equal.
  in.Timestamp = 0xFFFFFFFFFFFFFFFF;
  auto out = ParseHandshakePayload(in.Serialize());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Type, in.Type);
  EXPECT_EQ(out->PublicKey, in.PublicKey);
  EXPECT_EQ(out->Nonce, in.Nonce);
  EXPECT_EQ(out->Timestamp, in.Timestamp);
  EXPECT_EQ(out->ProtocolVer, in.ProtocolVer);
  EXPECT_EQ(out->CipherSuites, in.CipherSuites);
}

TEST(ParseHandshakePayload, SizesAtTheEdge) {
  // The fixed part takes 66 bytes, so 65 is the longest input refused and 66 the shortest
  // accepted, with an empty suite list.
  auto tooShort = ParseHandshakePayload(std::vector<uint8_t>(65, 1));
  ASSERT_FALSE(tooShort.has_value());
  EXPECT_EQ(tooShort.error().message(), "handshake payload too short");
  EXPECT_FALSE(ParseHandshakePayload({}).has_value());

  auto exact = ParseHandshakePayload(std::vector<uint8_t>(66, 1));
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->CipherSuites.empty());

  // The suite list is the exact tail; nothing in it or elsewhere is judged.
  std::vector<uint8_t> data(70, 0xEE);
  // Offsets 66 and 69 are the first and last of the four suite bytes; marking both shows that the
  // list starts and ends in the right place.
  data[66] = 9;
  data[69] = 0;
  auto four = ParseHandshakePayload(data);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->Type, 0xEE);
  EXPECT_EQ(four->ProtocolVer, 0xEE);
  EXPECT_THAT(four->CipherSuites, ElementsAre(9, 0xEE, 0xEE, 0));
}

// Both sides' hellos: our key, the one suite, a fresh nonce, the time now.
struct HelloCase {
  const char* name;
  base::Result<HandshakePayload> (*make)(std::span<const uint8_t>);
  uint8_t type;
};
const HelloCase kHellos[] = {
    {"ClientHello", &NewClientHello, HandshakeTypeClientHello},
    {"ServerHello", &NewServerHello, HandshakeTypeServerHello},
};

TEST(NewHello, BuildsTheFirstMessageOfEachSide) {
  std::array<uint8_t, 32> key;
  key.fill(0x33);
  // Cuts a clock reading to whole seconds, the unit of Timestamp. Comparing uncut readings could
  // fail when the hello is made within the same second as `before`.
  auto seconds = [](auto t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  for (const auto& c : kHellos) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::system_clock::now();
    auto hello = c.make(key);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->Type, c.type);
    EXPECT_EQ(hello->PublicKey, key);
    EXPECT_EQ(hello->ProtocolVer, 1);
    EXPECT_THAT(hello->CipherSuites, ElementsAre(CipherSuiteChaCha20Poly1305));
    EXPECT_EQ(CipherSuiteChaCha20Poly1305, 1);
    EXPECT_GE(hello->Timestamp, seconds(before));
    EXPECT_LE(hello->Timestamp, seconds(after));
    EXPECT_EQ(hello->Serialize().size(), 67u);

    auto again = c.make(key);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->Nonce, hello->Nonce);  // fresh per message
  }
}

TEST(NewHello, RejectsKeysOfOtherLengths) {
  for (const auto& c : kHellos) {
    // Lengths directly around 32, plus empty and double, show that a key is neither padded nor
    // truncated to fit.
    for (size_t n : {0u, 31u, 33u, 64u}) {
      auto hello = c.make(std::vector<uint8_t>(n, 1));
      ASSERT_FALSE(hello.has_value()) << c.name << " " << n;
      EXPECT_EQ(hello.error().message(), "invalid public key length");
    }
  }
}

TEST(NewClientFinish, HasAZeroKeyAndNoSuites) {
  auto finish = NewClientFinish();
  ASSERT_TRUE(finish.has_value());
  EXPECT_EQ(finish->Type, HandshakeTypeClientFinish);
  EXPECT_EQ(finish->PublicKey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(finish->ProtocolVer, 1);
  EXPECT_TRUE(finish->CipherSuites.empty());
  // 66 is the fixed part alone: the zero key still takes up its 32 bytes.
  EXPECT_EQ(finish->Serialize().size(), 66u);
  auto other = NewClientFinish();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Nonce, finish->Nonce);
}

}  // namespace
}  // namespace protocol
