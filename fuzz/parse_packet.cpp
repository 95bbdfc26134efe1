// Any datagram: ParsePacket either fails with one of its three texts or
// yields a record that encodes back to the datagram's first 16 + Length bytes.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto packet = protocol::ParsePacket({data, size});
  if (!packet) {
    std::string_view text = packet.error().message();
    if (text != "packet too short" && text != "invalid magic number" && text != "packet payload incomplete") {
      std::abort();
    }
    return 0;
  }
  if (packet->Payload.size() != packet->Length) std::abort();
  auto wire = packet->Serialize();
  if (!wire || wire->size() != protocol::HeaderSize + packet->Length || wire->size() > size ||
      std::memcmp(wire->data(), data, wire->size()) != 0) {
    std::abort();
  }
  return 0;
}
