// The data path both ends share: a packet sealed in its slot goes out as a
// data packet that opens to the same bytes; numbering starts at 1; opening
// refuses what it must, with the texts the log lines carry.
#include "datapath/datapath.h"

#include <gtest/gtest.h>

#include <set>

namespace datapath {
namespace {

// Equal seeds give equal key bytes and different seeds different ones, which is how a test picks a
// matching or a foreign key.
std::shared_ptr<const crypto::Cipher> Key(uint8_t seed) {
  std::array<uint8_t, crypto::KeySize> key;
  key.fill(seed);
  return std::make_shared<const crypto::Cipher>(key);
}

// Reads `packets` into a fresh batch the way a device read would.
SendSlots Batch(const std::vector<std::vector<uint8_t>>& packets, size_t capacity = 2048) {
  // One slot per packet. The copy below checks no bounds, so a packet must fit its slot: the
  // longest here is 1400 bytes against 2048.
  SendSlots slots(packets.size(), capacity);
  for (const auto& p : packets) {
    auto room = slots.Room();
    std::copy(p.begin(), p.end(), room.begin());
    slots.Add(p.size());
  }
  return slots;
}

TEST(DataPath, SealedSlotsOpenToTheSamePacketsWithTheirHeaders) {
  auto key = Key(1);
  Numbering numbering;
  // A long, a tiny and an empty packet; the empty one must still produce a full header and seal
  // overhead.
  const std::vector<std::vector<uint8_t>> packets = {std::vector<uint8_t>(1400, 0x45), {0x60, 1, 2}, {}};
  auto slots = Batch(packets);
  std::set<std::vector<uint8_t>> nonces;
  for (size_t i = 0; i < packets.size(); ++i) {
    // Sealing takes the next number from the shared counter: slots 0, 1 and 2 carry 1, 2 and 3,
    // which is why the counter ends at 3.
    auto sealed = slots.Seal(i, *key, 77, numbering);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    // Opening decrypts over the ciphertext, so it runs on a copy.
    std::vector<uint8_t> datagram(sealed->begin(), sealed->end());
    ASSERT_EQ(datagram.size(), protocol::HeaderSize + crypto::SealOverhead + packets[i].size());
    auto header = protocol::ParsePacket(datagram);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->Type, protocol::PacketTypeData);
    EXPECT_EQ(header->SessionID, 77u);
    EXPECT_EQ(header->Sequence, i + 1);
    // The set merges duplicates, so its final size equals the packet count only if no nonce was
    // used twice.
    nonces.emplace(datagram.begin() + kNonceOffset, datagram.begin() + kInnerOffset);
    // The opener expects the payload from the nonce on, without the packet header.
    auto inner = OpenInPlace(key.get(), std::span(datagram).subspan(protocol::HeaderSize));
    ASSERT_TRUE(inner.has_value()) << inner.error().message();
    EXPECT_EQ(std::vector<uint8_t>(inner->begin(), inner->end()), packets[i]);
    EXPECT_EQ(inner->data(), datagram.data() + kInnerOffset);  // in place, right behind the nonce
  }
  EXPECT_EQ(nonces.size(), packets.size());
  EXPECT_EQ(numbering.Last(), 3u);
}

TEST(DataPath, OpenInPlaceRefuses) {
  auto key = Key(1);
  Numbering numbering;
  auto slots = Batch({std::vector<uint8_t>(40, 7)});
  auto sealed = slots.Seal(0, *key, 1, numbering);
  ASSERT_TRUE(sealed.has_value());
  const std::vector<uint8_t> good(sealed->begin() + protocol::HeaderSize, sealed->end());
  const std::string auth(crypto::kAuthFailedText);

  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    // Not owned: the shared pointers in this test keep the ciphers alive. Null stands for a
    // session that has no key.
    const crypto::Cipher* cipher;
    std::string error;
  };
  auto flipped = good;
  // A single flipped bit must be enough to fail authentication.
  flipped[20] ^= 1;
  auto other = Key(2);
  // Only the 11-byte payload gets the length message. From 27 bytes on, every refusal reads the
  // same, whether the tag, the key or the data is at fault.
  const Case cases[] = {
      {"shorter than a nonce", std::vector<uint8_t>(11), key.get(), "ciphertext too short"},
      {"no room for a tag", std::vector<uint8_t>(27), key.get(), auth},
      {"no key for the session", good, nullptr, auth},
      {"another session's key", good, other.get(), auth},
      {"a changed byte", flipped, key.get(), auth},
  };
  for (const Case& c : cases) {
    // The case is const and opening needs writable bytes, hence a fresh copy.
    auto payload = c.payload;
    auto opened = OpenInPlace(c.cipher, payload);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().message(), c.error) << c.name;
  }
}

TEST(DataPath, TheLargestSlotStillFitsOneDataPacket) {
  auto key = Key(3);
  Numbering numbering;
  SendSlots slots(1, kMaxInnerPacket + 100);  // capped at what a data packet can carry
  EXPECT_EQ(slots.Room().size(), kMaxInnerPacket);
  // Nothing is written to the slot, as only sizes matter here.
  slots.Add(kMaxInnerPacket);
  auto sealed = slots.Seal(0, *key, 1, numbering);
  ASSERT_TRUE(sealed.has_value());
  // Sealing adds a fixed overhead, so the inner limit plus that overhead must come to exactly the
  // largest payload; a slot one byte longer would not fit the packet.
  EXPECT_EQ(sealed->size(), protocol::HeaderSize + protocol::MaxPayloadSize);
  auto header = protocol::ParsePacket(*sealed);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Payload.size(), protocol::MaxPayloadSize);
}

}  // namespace
}  // namespace datapath
