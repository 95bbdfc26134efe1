// A re-handshake's switch waits for the batch being sealed: the sending
// thread holds the session from the first seal to the send.
#include "client/current_session.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace client {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Session> Make(uint32_t id) {
  std::array<uint8_t, crypto::KeySize> key{};
  key[0] = static_cast<uint8_t>(id);
  return std::make_shared<Session>(id, std::make_shared<const crypto::Cipher>(key));
}

TEST(CurrentSession, AReplaceWaitsForTheBatchInHand) {
  CurrentSession current;
  current.Replace(Make(1));
  std::latch holding(1), release(1);
  auto sealing = std::async(std::launch::async, [&] {
    uint32_t first = 0, last = 0;
    current.With([&](Session* s) {
      first = s->id;
      holding.count_down();
      release.wait();
      last = s->id;
    });
    return std::pair(first, last);
  });
  holding.wait();
  auto switching = std::async(std::launch::async, [&] { current.Replace(Make(2)); });
  // Without the hold the switch would be over long before this.
  EXPECT_EQ(switching.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(current.Get()->id, 1u) << "the old session stays current while the batch is in hand";
  release.count_down();
  ASSERT_EQ(switching.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sealing.get(), std::pair(1u, 1u));
  uint32_t after = 0;
  current.With([&](Session* s) { after = s->id; });
  EXPECT_EQ(after, 2u);
}

TEST(CurrentSession, NumbersStartAtOneForEachSession) {
  CurrentSession current;
  current.Replace(Make(1));
  current.With([](Session* s) {
    EXPECT_EQ(s->numbering.Next(), 1u);
    EXPECT_EQ(s->numbering.Next(), 2u);
  });
  current.Replace(Make(2));
  current.With([](Session* s) { EXPECT_EQ(s->numbering.Next(), 1u); });
}

}  // namespace
}  // namespace client
