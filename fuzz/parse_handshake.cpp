// Any handshake payload: decoding either fails as too short or round-trips
// byte for byte through Serialize.
#include <cstdlib>
#include <cstring>

#include "protocol/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = protocol::ParseHandshakePayload({data, size});
  if (!message) {
    if (size >= protocol::HandshakeMinSize || message.error().message() != "handshake payload too short") std::abort();
    return 0;
  }
  auto bytes = message->Serialize();
  if (bytes.size() != size || std::memcmp(bytes.data(), data, size) != 0) std::abort();
  return 0;
}
