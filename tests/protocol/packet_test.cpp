/*
 * Fixes the datagram format at the byte level: a 16-byte big-endian header followed by the
 * payload. Packets are built by the constructors, serialized and compared with literal bytes, and
 * the result is often parsed back to show that both directions agree. Handshake payloads and
 * encrypted data are carried through the same framing, which ties the sizes of the layers
 * together. The remaining tests cover malformed input, the limits of the length field and what
 * Serialize does to the packet it is called on.
 */
#include "protocol/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/byte_order.h"
#include "crypto/manager.h"
#include "protocol/handshake.h"

namespace protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes `a` by value and appends to that copy, so a shared prefix such as `magic` can be reused
// across table rows.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives the same bytes for the same `n`, so a test can call it again for the expected value
// instead of keeping a copy. Values start 1, 8, 15 and wrap at 256: index 37 gives 260, stored as
// 4. Neighbours always differ, which exposes a payload shifted by one.
std::vector<uint8_t> Sequential(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// The datagrams the client sends, checked byte by byte.
TEST(Datagrams, ClientHelloIs83Bytes) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  auto hello = NewClientHello(key);
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  auto wire = NewHandshakePacket(0, hello->Serialize()).Serialize();
  ASSERT_TRUE(wire.has_value());
  // 16 header bytes plus a 67-byte hello; the length field at offsets 14 and 15 therefore reads
  // 0x0043.
  ASSERT_EQ(wire->size(), 83u);
  EXPECT_THAT(std::vector<uint8_t>(wire->begin(), wire->begin() + 16),
              ElementsAre(0x4B, 0x49, 0x56, 0x52, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x43));
  // From here on offsets count within the handshake payload: type at 0, key at 1, nonce at 33,
  // timestamp at 57.
  const uint8_t* p = wire->data() + 16;
  EXPECT_EQ(p[0], 0x01);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), p + 1));
  EXPECT_TRUE(std::equal(hello->Nonce.begin(), hello->Nonce.end(), p + 33));
  EXPECT_EQ(base::GetU64(p + 57), hello->Timestamp);
  EXPECT_EQ(p[65], 0x01);  // protocol version
  EXPECT_EQ(p[66], 0x01);  // the one cipher suite
}

TEST(Datagrams, ClientFinishIs82Bytes) {
  auto finish = NewClientFinish();
  ASSERT_TRUE(finish.has_value());
  // Four different bytes in the session ID show both its place, offsets 10 to 13, and its byte
  // order. The hello above uses 0 and can't show either.
  auto wire = NewHandshakePacket(0x01020304, finish->Serialize()).Serialize();
  ASSERT_TRUE(wire.has_value());
  ASSERT_EQ(wire->size(), 82u);
  EXPECT_THAT(std::vector<uint8_t>(wire->begin(), wire->begin() + 16),
              ElementsAre(0x4B, 0x49, 0x56, 0x52, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x00, 0x42));
  const uint8_t* p = wire->data() + 16;
  EXPECT_EQ(p[0], 0x03);
  EXPECT_TRUE(std::all_of(p + 1, p + 33, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(finish->Nonce.begin(), finish->Nonce.end(), p + 33));
  EXPECT_EQ(p[65], 0x01);
}

TEST(Datagrams, DataPacketIs44PlusIpLength) {
  crypto::Manager keys;
  std::vector<uint8_t> key(32, 0x42);
  // The key has to be registered first, under the same session ID that Encrypt and Decrypt are
  // given below.
  ASSERT_TRUE(keys.SetSessionKey(0xCAFEBABE, key).has_value());
  for (size_t n : {0u, 1u, 60u, 1420u}) {
    auto sealed = keys.Encrypt(Sequential(n), 0xCAFEBABE);
    ASSERT_TRUE(sealed.has_value());
    Packet p = NewDataPacket(0xCAFEBABE, *sealed);
    // NewDataPacket leaves Sequence at 0, so the sender sets it before serializing.
    p.Sequence = 0x00000102;
    auto wire = p.Serialize();
    ASSERT_TRUE(wire.has_value());
    ASSERT_EQ(wire->size(), 44 + n);
    // Encryption adds 28 bytes to the plaintext, and the header's 16 make up the 44. For n = 1420
    // the length is 1448, written as 0x05 0xA8, so the high byte is exercised too; n = 0 still
    // carries 28 bytes.
    const uint16_t length = static_cast<uint16_t>(28 + n);
    EXPECT_THAT(std::vector<uint8_t>(wire->begin(), wire->begin() + 16),
                ElementsAre(0x4B, 0x49, 0x56, 0x52, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0xCA, 0xFE, 0xBA, 0xBE,
                            length >> 8, length & 0xFF));
    // Decrypt gets only what follows the header, which shows that framing left the sealed bytes
    // untouched.
    auto opened = keys.Decrypt(std::span(*wire).subspan(16), 0xCAFEBABE);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, Sequential(n));
  }
}

TEST(Datagrams, KeepaliveIs16Bytes) {
  auto wire = NewKeepalivePacket(0xDEADBEEF).Serialize();
  ASSERT_TRUE(wire.has_value());
  EXPECT_THAT(*wire, ElementsAre(0x4B, 0x49, 0x56, 0x52, 0x01, 0x03, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0));
}

TEST(Packet, ConstructorsFillFixedFields) {
  struct Case {
    Packet packet;
    uint8_t type;
    size_t payload;
  };
  // One row for each constructor, all with session 7, so the loop can check the shared fields
  // alike and only type and payload size vary.
  Case cases[] = {
      {NewHandshakePacket(7, Sequential(66)), PacketTypeHandshake, 66},
      {NewDataPacket(7, Sequential(30)), PacketTypeData, 30},
      {NewKeepalivePacket(7), PacketTypeKeepalive, 0},
      {NewErrorPacket(7, "unknown session"), PacketTypeError, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packet.Magic, MagicNumber);
    EXPECT_EQ(c.packet.Version, 1);
    EXPECT_EQ(c.packet.Type, c.type);
    EXPECT_EQ(c.packet.Sequence, 0u);
    EXPECT_EQ(c.packet.SessionID, 7u);
    EXPECT_EQ(c.packet.Length, 0);  // filled in by Serialize
    EXPECT_EQ(c.packet.Payload.size(), c.payload);
  }
}

TEST(Packet, ErrorPacketCarriesTheTextWithoutTerminator) {
  auto wire = NewErrorPacket(9, "unknown session").Serialize();
  ASSERT_TRUE(wire.has_value());
  auto back = ParsePacket(*wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->Payload.begin(), back->Payload.end()), "unknown session");
  // The text has 15 characters; a trailing NUL would make the datagram 32 bytes instead of 31.
  EXPECT_EQ(wire->size(), 16u + 15u);
}

// The in-place data path must produce exactly what Serialize produces.
TEST(Packet, WriteHeaderMatchesSerialize) {
  Packet p = NewDataPacket(0x11223344, Sequential(100));
  p.Sequence = 0x99AABBCC;
  auto wire = p.Serialize();
  ASSERT_TRUE(wire.has_value());
  // The filler 0xEE occurs nowhere in the expected header, so a byte that WriteHeader fails to set
  // can't match by chance.
  std::vector<uint8_t> framed(16, 0xEE);
  WriteHeader(framed.data(), PacketTypeData, 0x99AABBCC, 0x11223344, 100);
  EXPECT_THAT(framed, ElementsAreArray(wire->begin(), wire->begin() + 16));
}

TEST(ParsePacket, RoundTripsEveryField) {
  Packet p;
  p.Magic = MagicNumber;
  p.Version = 1;
  p.Type = PacketTypeData;
  // Sequence and SessionID both have their top bit set, which would reveal sign extension or a
  // narrower type. The payload of 1500 bytes, 0x05DC, needs both length bytes.
  p.Sequence = 0xFFFFFFFE;
  p.SessionID = 0x80000001;
  p.Payload = Sequential(1500);
  auto wire = p.Serialize();
  ASSERT_TRUE(wire.has_value());
  auto back = ParsePacket(*wire);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Magic, MagicNumber);
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Type, PacketTypeData);
  EXPECT_EQ(back->Sequence, 0xFFFFFFFEu);
  EXPECT_EQ(back->SessionID, 0x80000001u);
  EXPECT_EQ(back->Length, 1500);
  EXPECT_EQ(back->Payload, p.Payload);
}

// Each row pairs an input with the exact message expected. The two 15-byte rows, one with a good
// magic and one without, give the same error, so size is tested before the magic. The row with 25
// bytes has 9 of the 10 payload bytes it declares, missing by just one.
TEST(ParsePacket, RejectsMalformedDatagrams) {
  const std::vector<uint8_t> magic = {0x4B, 0x49, 0x56, 0x52};
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "packet too short"},
      {"15 bytes with a good magic", Concat(magic, std::vector<uint8_t>(11, 0)), "packet too short"},
      {"15 bytes of anything", std::vector<uint8_t>(15, 0xFF), "packet too short"},
      {"magic in little-endian order", Concat({0x52, 0x56, 0x49, 0x4B}, std::vector<uint8_t>(12, 0)),
       "invalid magic number"},
      {"zero magic", std::vector<uint8_t>(16, 0), "invalid magic number"},
      {"length 10 in 25 bytes", Concat(Concat(magic, {1, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0x00, 0x0A}), Sequential(9)),
       "packet payload incomplete"},
      {"length 65535 in a header alone", Concat(magic, {1, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF}),
       "packet payload incomplete"},
  };
  for (const auto& c : cases) {
    auto p = ParsePacket(c.data);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
    // These errors start in the parser itself and wrap no other error.
    EXPECT_EQ(p.error().cause(), nullptr) << c.name;
  }
}

TEST(ParsePacket, EdgeCasesThatDecode) {
  // A bare header with length 0 is the smallest datagram that parses.
  const std::vector<uint8_t> keepalive = {0x4B, 0x49, 0x56, 0x52, 1, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
  auto p = ParsePacket(keepalive);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Type, PacketTypeKeepalive);
  EXPECT_EQ(p->SessionID, 9u);
  EXPECT_TRUE(p->Payload.empty());

  // Trailing bytes after Length are dropped.
  auto longer = Concat({0x4B, 0x49, 0x56, 0x52, 1, 2, 0, 0, 0, 5, 0, 0, 0, 9, 0, 3}, {0xA1, 0xA2, 0xA3, 0xB1, 0xB2});
  p = ParsePacket(longer);
  ASSERT_TRUE(p.has_value());
  // The header declares 3 bytes but 5 follow, so 0xB1 and 0xB2 must not reach the payload.
  EXPECT_THAT(p->Payload, ElementsAre(0xA1, 0xA2, 0xA3));
  EXPECT_EQ(p->Length, 3);

  // Unknown versions and types are reported, not refused.
  p = ParsePacket(std::vector<uint8_t>{0x4B, 0x49, 0x56, 0x52, 7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Version, 7);
  EXPECT_EQ(p->Type, 9);
}

TEST(ParsePacket, PayloadIsACopy) {
  auto wire = NewDataPacket(1, Sequential(40)).Serialize();
  ASSERT_TRUE(wire.has_value());
  auto p = ParsePacket(*wire);
  ASSERT_TRUE(p.has_value());
  std::fill(wire->begin(), wire->end(), 0);  // the receive buffer is reused at once
  // A payload that merely pointed into the buffer would now read as zeros.
  EXPECT_EQ(p->Payload, Sequential(40));
}

TEST(Serialize, LargestPayloadAndOneMore) {
  Packet p = NewDataPacket(1, std::vector<uint8_t>(MaxPayloadSize, 0x5A));
  auto wire = p.Serialize();
  ASSERT_TRUE(wire.has_value());
  // 65535 payload bytes, the most a 16-bit length can express, plus the header. A total kept in 16
  // bits would wrap to 15, so parsing the result back checks the size arithmetic as well.
  EXPECT_EQ(wire->size(), 65551u);
  EXPECT_EQ((*wire)[14], 0xFF);
  EXPECT_EQ((*wire)[15], 0xFF);
  auto back = ParsePacket(*wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Payload.size(), MaxPayloadSize);

  Packet tooBig = NewDataPacket(1, std::vector<uint8_t>(MaxPayloadSize + 1));
  // An arbitrary marker: if Serialize stored the length before checking the limit, the 12 would be
  // gone.
  tooBig.Length = 12;
  auto failed = tooBig.Serialize();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "payload too large");
  EXPECT_EQ(tooBig.Length, 12);  // nothing produced, nothing changed
}

TEST(Serialize, StaleLengthIsReplaced) {
  Packet p = NewDataPacket(1, Sequential(5));
  // Serialize takes the length from Payload and writes it back into the packet, so a value set by
  // the caller has no effect. Had 999, or 0x03E7, been used, offset 14 would hold 3 instead of 0.
  p.Length = 999;
  auto wire = p.Serialize();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(p.Length, 5);
  EXPECT_EQ((*wire)[14], 0);
  EXPECT_EQ((*wire)[15], 5);
  EXPECT_EQ(wire->size(), 21u);
}

}  // namespace
}  // namespace protocol
