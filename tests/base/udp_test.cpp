/*
 * Tests address parsing and single datagrams over loopback sockets. Each socket is opened on port
 * 0 and asked for its address, which the others then send to or filter by. The receive tests cover
 * the ways a wait ends: a datagram from the wanted sender, the deadline, or a close from another
 * thread.
 */
#include "base/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/blocked.h"
#include "support/eventually.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ResolveUdpAddr, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails with err
    const char* err;
  };
  // An IPv6 address needs brackets, since in "::1:51820" it is unclear where the port begins. Port
  // 0 is accepted, while 70000 is refused because a port has 16 bits.
  const Case cases[] = {
      {"127.0.0.1:51820", "127.0.0.1:51820", nullptr},
      {"198.18.0.1:0", "198.18.0.1:0", nullptr},
      {"::1:51820", nullptr, "address ::1:51820: too many colons in address"},
      {"[::1]:51820", "[::1]:51820", nullptr},
      {"127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", nullptr, "address 127.0.0.1:70000: invalid port"},
      // Not a host name: the C library refuses it without asking any resolver.
      {"bad name:1", nullptr, "lookup bad name: no such host"},
  };
  for (const auto& c : cases) {
    auto r = ResolveUdpAddr(c.in);
    if (c.out != nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(UdpSocket, ReceiveFromDropsOtherSendersAndKeepsTheDeadline) {
  auto a = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  auto b = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  auto c = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  ASSERT_TRUE(a && b && c);
  UdpAddr aAddr = *(*a)->LocalAddr(), bAddr = *(*b)->LocalAddr();
  EXPECT_EQ(aAddr.IpString(), "127.0.0.1");
  EXPECT_NE(aAddr.port, 0);

  const uint8_t stranger[] = {1, 2, 3};
  const uint8_t friendly[] = {4, 5};
  // The stranger sends first, so its datagram is already queued ahead of the wanted one and has to
  // be skipped. The result of 2 bytes starting with 4 shows that it was.
  ASSERT_TRUE((*c)->SendTo(stranger, aAddr));
  ASSERT_TRUE((*b)->SendTo(friendly, aAddr));
  uint8_t buf[16];
  auto n = (*a)->ReceiveFrom(buf, bAddr, Clock::now() + 1s);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(buf[0], 4);

  // Only a stranger speaks: the wait runs to the deadline.
  ASSERT_TRUE((*c)->SendTo(stranger, aAddr));
  // One start time serves for both the deadline and the measurement, so the two cannot drift
  // apart.
  auto start = Clock::now();
  auto timedOut = (*a)->ReceiveFrom(buf, bAddr, start + 200ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().Is(ErrorKind::Timeout));
  // The bound is 10 ms below the 200 ms deadline to leave some slack. Returning on the stranger's
  // datagram would end the wait far earlier.
  EXPECT_GE(Clock::now() - start, 190ms);
}

TEST(UdpSocket, LongDatagramIsCut) {
  auto a = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  auto b = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> big(3000, 7);
  ASSERT_TRUE((*b)->SendTo(big, *(*a)->LocalAddr()));
  std::vector<uint8_t> buf(2048);
  auto n = (*a)->ReceiveFrom(buf, *(*b)->LocalAddr(), Clock::now() + 1s);
  ASSERT_TRUE(n.has_value());
  // The first 2048 of 3000 bytes are returned as a success, so the caller gets no error for the
  // cut.
  EXPECT_EQ(*n, 2048u);
}

TEST(UdpSocket, CloseWakesAWaitingReceiver) {
  auto a = UdpSocket::Open(UdpAddr::V4(0x7f000001, 0));
  ASSERT_TRUE(a);
  UdpSocket& sock = **a;
  // Starts as a success, so the error checked below can only come from Receive. The main thread
  // reads it after join, which is why it needs no lock.
  Result<size_t> got = 0u;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    uint8_t buf[8];
    UdpAddr from;
    // Stored before the call to Receive; until then 0 means that the thread has not got this far.
    tid = testsupport::ThreadId();
    // Without a deadline only a datagram or Close can end this wait.
    got = sock.Receive(buf, from, std::nullopt);
    returned = true;
  });
  // Asleep in the kernel and not returned: it really is waiting.
  EXPECT_TRUE(testsupport::Eventually([&] { return tid.load() != 0; }));
  // Closing before the thread sleeps would test a receive on a closed socket and not the waking.
  EXPECT_TRUE(testsupport::EventuallyBlocked(tid.load()));
  EXPECT_FALSE(returned.load());
  auto start = Clock::now();
  sock.Close();
  t.join();
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read udp: file already closed");
  EXPECT_TRUE(got.error().Is(ErrorKind::Closed));
  const uint8_t one[] = {1};
  // The object outlives Close: later calls return an error of kind Closed's text behind their own
  // prefix.
  auto sent = sock.SendTo(one, UdpAddr::V4(0x7f000001, 9));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "write udp: file already closed");
}

}  // namespace
}  // namespace base
