// Any datagram: ParsePacket either fails with one of its three texts or
// yields a record that encodes back to the datagram's first 16 + Length bytes.
// An error packet's text, as the client logs it, is escaped once and for
// all: escaping it again changes nothing, so no control byte and no broken
// UTF-8 is left in it.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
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
  if (packet->Type == protocol::PacketTypeError) {
    std::string_view text(reinterpret_cast<const char*>(packet->Payload.data()), packet->Payload.size());
    std::string once = base::EscapeControl(text);
    if (base::EscapeControl(once) != once) std::abort();
  }
  return 0;
}
