// The IPv4 header reader, over packets written out byte by byte.
#include "protocol/ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// An ICMP echo request from 10.9.0.2 to 10.9.0.1, 84 bytes in all, as the
// kernel writes it; `extra` bytes follow the header.
Bytes Ping(size_t extra = 64) {
  Bytes p = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
             0x00, 0x00, 0x0a, 0x09, 0x00, 0x02, 0x0a, 0x09, 0x00, 0x01};
  p.resize(p.size() + extra, 0xAB);
  return p;
}

Bytes With(Bytes p, size_t at, uint8_t value) {
  p[at] = value;
  return p;
}

struct HeaderCase {
  std::string name;
  Bytes packet;
  std::optional<IPv4Header> want;  // nothing: not read
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class IPv4HeaderTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(IPv4HeaderTable, ReadsOrRefuses) {
  const HeaderCase& c = GetParam();
  auto got = ReadIPv4Header(c.packet);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->HeaderLength, c.want->HeaderLength);
  EXPECT_EQ(got->TotalLength, c.want->TotalLength);
  EXPECT_EQ(got->Protocol, c.want->Protocol);
  EXPECT_EQ(got->Source, c.want->Source);
  EXPECT_EQ(got->Destination, c.want->Destination);
}

const IPv4Header kPing{
    .HeaderLength = 20, .TotalLength = 84, .Protocol = 1, .Source = 0x0a090002, .Destination = 0x0a090001};

IPv4Header Changed(IPv4Header h, size_t headerLength, uint16_t totalLength) {
  h.HeaderLength = headerLength;
  h.TotalLength = totalLength;
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IPv4HeaderTable,
    testing::Values(HeaderCase{"Empty", {}, std::nullopt},
                    // One byte short of the fixed header.
                    HeaderCase{"ShortByOne", Bytes(19, 0x45), std::nullopt},
                    HeaderCase{"IPv6", With(Ping(), 0, 0x60), std::nullopt},
                    HeaderCase{"VersionZero", With(Ping(), 0, 0x05), std::nullopt},
                    HeaderCase{"VersionFive", With(Ping(), 0, 0x55), std::nullopt}, HeaderCase{"Good", Ping(), kPing},
                    HeaderCase{"HeaderOnly", Ping(0), kPing},
                    // The lengths are reported as written: the addresses still read.
                    HeaderCase{"TotalLengthBeyondThePacket", With(Ping(), 2, 0xff), Changed(kPing, 20, 0xff54)},
                    HeaderCase{"TotalLengthBelowTheHeader", With(With(Ping(), 2, 0), 3, 4), Changed(kPing, 20, 4)},
                    HeaderCase{"WithOptions", With(Ping(), 0, 0x46), Changed(kPing, 24, 84)},
                    HeaderCase{"HeaderLengthZero", With(Ping(), 0, 0x40), Changed(kPing, 0, 84)}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace protocol
