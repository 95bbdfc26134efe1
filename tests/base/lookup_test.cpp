/*
 * Tests name lookups that are bounded by a deadline, and the latency probe built on them. The
 * resolver takes a lookup function, and Gate supplies one that blocks until the test opens it, so
 * a slow name server is imitated without any network. Lookups that outlive their caller's deadline
 * still count against the resolver's limit until they finish.
 */
#include "base/lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// A lookup that answers 127.0.0.1 once the test opens the gate.
struct Gate {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  // Atomic because lookup threads increment it while the test reads it without the lock.
  std::atomic<int> calls{0};

  base::Resolver::LookupFunc Func() {
    // Holds a pointer to this Gate, which must therefore outlive every resolver using it.
    return [this](const std::string& hostPort) {
      // Counted before the wait, so a blocked lookup is already seen as started.
      ++calls;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      if (hostPort.starts_with("unknown.")) return base::Result<base::UdpAddr>(base::Fail("no such host"));
      auto colon = hostPort.rfind(':');
      return base::ResolveUdpAddr("127.0.0.1" + hostPort.substr(colon));
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Resolver, AnswersWithinTheDeadline) {
  Gate gate;
  gate.Open();
  base::Resolver resolver(4, gate.Func());
  auto addr = resolver.ResolveBy("server.test:51821", base::Clock::now() + 5s);
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(addr->String(), "127.0.0.1:51821");
}

TEST(Resolver, GivesUpAtTheDeadlineAndRefusesWhenTooManyStillRun) {
  // Declared outside the resolver's block, so that it is still there when the resolver joins its
  // lookups.
  Gate gate;
  {
    base::Resolver resolver(2, gate.Func());
    for (int i = 0; i < 2; ++i) {
      auto late = resolver.ResolveBy("slow.test:1", base::Clock::now() + 20ms);
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().message(), "lookup slow.test:1: i/o timeout");
      EXPECT_TRUE(late.error().Is(base::ErrorKind::Timeout));
    }
    // Two abandoned lookups fill the limit of 2, so this call is refused with an error other than
    // a timeout.
    auto busy = resolver.ResolveBy("slow.test:1", base::Clock::now() + 20ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "name resolution busy");
    // Both lookups started (a thread may reach the lookup after its caller
    // has given up on it).
    EXPECT_TRUE(testsupport::Eventually([&] { return gate.calls.load() == 2; }));

    // Must come before the block ends, or joining the blocked lookups would never finish.
    gate.Open();
    // The finished lookups are joined and make room again (once both have
    // noted that they are done).
    auto again = resolver.ResolveBy("slow.test:1", base::Clock::now() + 5s);
    // Retries while the resolver may still be busy, for 5 s at most.
    for (auto end = base::Clock::now() + 5s; !again && base::Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
      again = resolver.ResolveBy("slow.test:1", base::Clock::now() + 5s);
    }
    EXPECT_TRUE(again) << again.error().message();
  }  // joins every lookup it started
}

TEST(ProbeLatency, Table) {
  Gate gate;
  gate.Open();
  base::Resolver resolver(4, gate.Func());
  auto loopback = base::ProbeLatency(resolver, "127.0.0.1", 51821, 500ms);
  ASSERT_TRUE(loopback) << loopback.error().message();
  EXPECT_LT(*loopback, 500ms);
  EXPECT_TRUE(base::ProbeLatency(resolver, "server.test", 51821, 500ms)) << "a name goes through the resolver";

  struct Case {
    const char* host;
    const char* error;
  } cases[] = {
      {"", "missing address"},
      {"unknown.test", "no such host"},
  };
  for (const auto& c : cases) {
    auto r = base::ProbeLatency(resolver, c.host, 51821, 500ms);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
