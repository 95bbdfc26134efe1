/*
 * Builds, encodes and decodes handshake messages: a fixed 66-byte part, then one byte per cipher
 * suite. The builders fill in type, fresh nonce, current time and protocol version, and the two
 * hellos add a public key and a suite. Serialize and ParseHandshakePayload work from the same
 * offsets, so a layout change reaches both directions at once. Parsing tests the length alone and
 * leaves the judging of type, time, version and suites to its caller.
 */
#include "protocol/handshake.h"

#include <algorithm>
#include <chrono>

#include "base/byte_order.h"
#include "base/random.h"
#include "protocol/packet.h"

namespace protocol {
namespace {

// Message field offsets; the sizes follow from the next offset.
constexpr size_t kTypeOffset = 0;
constexpr size_t kPublicKeyOffset = 1;
constexpr size_t kNonceOffset = kPublicKeyOffset + PublicKeySize;       // 33
constexpr size_t kTimestampOffset = kNonceOffset + HandshakeNonceSize;  // 57
constexpr size_t kVersionOffset = kTimestampOffset + 8;                 // 65
constexpr size_t kSuitesOffset = kVersionOffset + 1;                    // 66
// Ties these offsets to the size in the header: 1 + 32 + 24 + 8 + 1 = 66. A field added in one
// place only stops the build.
static_assert(kSuitesOffset == HandshakeMinSize);

uint64_t NowUnixSeconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Leaves the public key all zero and the suite list empty, which is how a ClientFinish goes out,
// at 66 bytes. When the random source fails, its error is returned instead of a message with a
// zero nonce.
base::Result<HandshakePayload> NewMessage(uint8_t type) {
  HandshakePayload h;
  h.Type = type;
  if (auto s = base::FillRandom(h.Nonce); !s) return std::unexpected(std::move(s.error()));
  h.Timestamp = NowUnixSeconds();
  h.ProtocolVer = ProtocolVersion;
  return h;
}

// A hello of either side: our public key and the one suite we speak.
base::Result<HandshakePayload> NewHello(uint8_t type, std::span<const uint8_t> publicKey) {
  // Must come before the copy below, which writes as many bytes as the span holds into a fixed
  // 32-byte array.
  if (publicKey.size() != PublicKeySize) return base::Fail("invalid public key length");
  auto h = NewMessage(type);
  if (!h) return h;
  std::copy(publicKey.begin(), publicKey.end(), h->PublicKey.begin());
  h->CipherSuites = {CipherSuiteChaCha20Poly1305};
  return h;
}

}  // namespace

std::vector<uint8_t> HandshakePayload::Serialize() const {
  std::vector<uint8_t> out(HandshakeMinSize + CipherSuites.size());
  out[kTypeOffset] = Type;
  std::copy(PublicKey.begin(), PublicKey.end(), out.begin() + kPublicKeyOffset);
  std::copy(Nonce.begin(), Nonce.end(), out.begin() + kNonceOffset);
  base::PutU64(out.data() + kTimestampOffset, Timestamp);
  out[kVersionOffset] = ProtocolVer;
  std::copy(CipherSuites.begin(), CipherSuites.end(), out.begin() + kSuitesOffset);
  return out;
}

base::Result<HandshakePayload> ParseHandshakePayload(std::span<const uint8_t> data) {
  if (data.size() < HandshakeMinSize) return base::Fail("handshake payload too short");
  const uint8_t* in = data.data();
  HandshakePayload h;
  h.Type = in[kTypeOffset];
  std::copy_n(in + kPublicKeyOffset, PublicKeySize, h.PublicKey.begin());
  std::copy_n(in + kNonceOffset, HandshakeNonceSize, h.Nonce.begin());
  h.Timestamp = base::GetU64(in + kTimestampOffset);
  h.ProtocolVer = in[kVersionOffset];
  // Everything from byte 66 on is the suite list: 66 bytes of input give an empty list, 68 give
  // two suites.
  h.CipherSuites.assign(data.begin() + kSuitesOffset, data.end());
  return h;
}

base::Result<HandshakePayload> NewClientHello(std::span<const uint8_t> publicKey) {
  return NewHello(HandshakeTypeClientHello, publicKey);
}

base::Result<HandshakePayload> NewServerHello(std::span<const uint8_t> publicKey) {
  return NewHello(HandshakeTypeServerHello, publicKey);
}

base::Result<HandshakePayload> NewClientFinish() { return NewMessage(HandshakeTypeClientFinish); }

}  // namespace protocol
