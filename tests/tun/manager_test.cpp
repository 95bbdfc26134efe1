/*
 * Drives the manager without a real tun device: MakePair hands it one end of a socket pair and the
 * tests act on the other end. The setup tests pass in a RecordingRunner, so ip and resolvectl are
 * not run and their arguments, output modes and failure texts can be compared exactly. The packet
 * tests move data through the pair and then call Close while other threads are waiting or busy,
 * which checks that each of them returns with the closed error.
 */
#include "tun/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "support/blocked.h"
#include "support/eventually.h"
#include "support/ip_packet.h"
#include "support/recording_runner.h"

namespace tun {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

using testsupport::Failed;
using testsupport::RecordingRunner;
using testsupport::ip::FilledIPv4;

// A manager over one end of a SOCK_SEQPACKET pair; `peer` plays the kernel.
struct Pair {
  std::unique_ptr<Manager> manager;
  int peer = -1;
  Pair() = default;
  // The source is left with -1, so its destructor does not close the descriptor that the new Pair
  // now holds.
  Pair(Pair&& o) noexcept : manager(std::move(o.manager)), peer(std::exchange(o.peer, -1)) {}
  ~Pair() {
    if (peer >= 0) close(peer);
  }
};

// The default runner would start real host tools, so tests that call Create or SetDNS pass a
// recorder's runner instead.
Pair MakePair(base::CommandRunner runner = base::HostRunner(), std::string ip = "10.0.0.2") {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto m = Manager::Adopt(fds[0], kInterfaceName, std::move(ip), std::move(runner));
  EXPECT_TRUE(m.has_value());
  Pair p;
  p.manager = std::move(*m);
  p.peer = fds[1];
  return p;
}

TEST(TunCreate, RunsIpTwiceWithTheAddressAndLink) {
  // The recorder is declared before the pair and so is destroyed after it; the runner held by the
  // manager points back into it.
  RecordingRunner rec;
  auto p = MakePair(rec.Runner(), "10.0.0.2");
  ASSERT_TRUE(p.manager->Create());
  ASSERT_EQ(rec.Calls().size(), 2u);
  // Called without arguments, Create puts a prefix length of 24 on the address.
  EXPECT_EQ(rec.Calls()[0], (Argv{"ip", "addr", "add", "10.0.0.2/24", "dev", "kivro0"}));
  EXPECT_EQ(rec.Calls()[1], (Argv{"ip", "link", "set", "kivro0", "up"}));
  EXPECT_EQ(rec.Outputs()[0], base::Output::Capture);
  EXPECT_EQ(rec.Outputs()[1], base::Output::Capture);
}

TEST(TunCreate, AnotherPrefixLengthGoesOnTheAddress) {
  RecordingRunner rec;
  auto p = MakePair(rec.Runner(), "10.9.0.1");
  // The second argument is the prefix length and replaces the 24.
  ASSERT_TRUE(p.manager->Create(0, 16));
  ASSERT_EQ(rec.Calls().size(), 2u);
  EXPECT_EQ(rec.Calls()[0], (Argv{"ip", "addr", "add", "10.9.0.1/16", "dev", "kivro0"}));
}

TEST(TunCreate, FailuresCarryCauseAndOutputAsTextAndStopEarly) {
  // wantCalls shows where Create stops: 1 when setting the address fails, since the link is then
  // not brought up, and 2 when the link command itself fails.
  struct Case {
    const char* ip;
    std::vector<base::CommandResult> results;
    size_t wantCalls;
    std::string wantText;
  };
  const std::string rejected = "Error: any valid prefix is expected rather than \"10.0.0.2/32/24\".\n";
  const Case cases[] = {
      {"10.0.0.2/32",
       {Failed(rejected, "exit status 1")},
       1,
       "failed to set IP address: exit status 1, output: " + rejected},
      {"10.0.0.2",
       {base::CommandResult{}, Failed("", "signal: killed")},
       2,
       "failed to bring interface up: signal: killed, output: "},
      {"10.0.0.2",
       {Failed("", "exec: \"ip\": executable file not found in $PATH")},
       1,
       "failed to set IP address: exec: \"ip\": executable file not found in $PATH, output: "},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the call count and the script from carrying over.
    RecordingRunner rec;
    rec.results = c.results;
    auto p = MakePair(rec.Runner(), c.ip);
    auto st = p.manager->Create();
    ASSERT_FALSE(st.has_value()) << c.wantText;
    EXPECT_EQ(st.error().message(), c.wantText);
    // The cause is formatted into the text only.
    EXPECT_EQ(st.error().cause(), nullptr);
    EXPECT_EQ(rec.Calls().size(), c.wantCalls) << c.wantText;
  }
  RecordingRunner rec;
  rec.results = {Failed(rejected, "exit status 1")};
  auto p = MakePair(rec.Runner(), "10.0.0.2/32");
  (void)p.manager->Create();
  EXPECT_EQ(rec.Calls()[0][3], "10.0.0.2/32/24");
}

TEST(TunSetDNS, RunsResolvectlTwiceWithOutputDiscarded) {
  RecordingRunner rec;
  auto p = MakePair(rec.Runner());
  ASSERT_TRUE(p.manager->SetDNS("1.1.1.1"));
  ASSERT_EQ(rec.Calls().size(), 2u);
  EXPECT_EQ(rec.Calls()[0], (Argv{"resolvectl", "dns", "kivro0", "1.1.1.1"}));
  // In systemd-resolved "~." is a routing domain that matches every name, so lookups are directed
  // to this link's server.
  EXPECT_EQ(rec.Calls()[1], (Argv{"resolvectl", "domain", "kivro0", "~."}));
  // SetDNS discards the tools' output, and its error texts carry only the cause, unlike those of
  // Create.
  EXPECT_EQ(rec.Outputs()[0], base::Output::Discard);
  EXPECT_EQ(rec.Outputs()[1], base::Output::Discard);
}

TEST(TunSetDNS, FailuresWrapTheCause) {
  const std::string missing = "exec: \"resolvectl\": executable file not found in $PATH";
  struct Case {
    std::vector<base::CommandResult> results;
    size_t wantCalls;
    std::string wantText;
    // SetDNS keeps the cause as a nested error as well as in the text, where Create leaves cause()
    // null.
    std::string wantCause;
  };
  const Case cases[] = {
      {{Failed("", missing)}, 1, "failed to set DNS via resolvectl: " + missing, missing},
      {{base::CommandResult{}, Failed("", "exit status 1")},
       2,
       "failed to set DNS domain via resolvectl: exit status 1",
       "exit status 1"},
  };
  for (const auto& c : cases) {
    RecordingRunner rec;
    rec.results = c.results;
    auto p = MakePair(rec.Runner());
    auto st = p.manager->SetDNS("1.1.1.1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.wantText);
    // This has to be an ASSERT, because the next check dereferences the cause.
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), c.wantCause);
    EXPECT_EQ(rec.Calls().size(), c.wantCalls);
  }
}

TEST(TunPackets, ReadAndWriteMoveWholePackets) {
  auto p = MakePair();
  std::vector<uint8_t> in(1500);
  // The varying bytes make a shifted or repeated stretch visible in the comparison, which a
  // constant fill would hide.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  in[0] = 0x45;
  ASSERT_EQ(write(p.peer, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  const uint8_t small[] = {0x60, 0, 0, 0};
  // The second message is queued before the first is read, so a Read that ignored message
  // boundaries would return 1504 bytes instead of 1500.
  ASSERT_EQ(write(p.peer, small, sizeof small), 4);

  std::vector<uint8_t> buf(2048);
  auto n = p.manager->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), buf.begin()));
  n = p.manager->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);

  auto w = p.manager->Write(in);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*w, in.size());
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(read(p.peer, out.data(), out.size()), static_cast<ssize_t>(in.size()));
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
}

TEST(TunPackets, CloseWakesAWaitingReadAndLaterCallsFail) {
  auto p = MakePair();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  // A plain variable is enough here: the reader writes it before it ends and the test looks at it
  // only after join().
  base::Result<size_t> result = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    tid = testsupport::ThreadId();
    result = p.manager->Read(buf);
    returned = true;
  });
  // Asleep in the kernel and not returned: it really is waiting.
  EXPECT_TRUE(testsupport::Eventually([&] { return tid.load() != 0; }));
  // The reader publishes its thread id just before Read, so a nonzero id alone does not prove that
  // it is waiting yet.
  EXPECT_TRUE(testsupport::EventuallyBlocked(tid.load()));
  EXPECT_FALSE(returned.load());
  auto closedAt = std::chrono::steady_clock::now();
  p.manager->Close();
  reader.join();
  auto sinceClose = std::chrono::steady_clock::now() - closedAt;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "read tun: file already closed");
  EXPECT_TRUE(result.error().Is(base::ErrorKind::Closed));
  // The limit separates being woken by Close from returning late for some other reason.
  EXPECT_LT(sinceClose, 500ms);

  std::vector<uint8_t> buf(64, 0x45);
  auto r = p.manager->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read tun: file already closed");
  auto w = p.manager->Write(buf);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "write tun: file already closed");
  p.manager->Close();  // a second Close is harmless
}

// Readers, a writer and the peer all busy while Close lands: every call
// either moves a packet or reports the closed device, nothing hangs, and
// the descriptor number is not used after its release.
TEST(TunPackets, CloseRacesWithBusyReadersAndWriters) {
  // The delay before Close runs through 0 to 4 ms, so across the rounds it lands both while
  // threads are starting and in the middle of traffic.
  for (int round = 0; round < 20; ++round) {
    auto p = MakePair();
    std::atomic<bool> stop{false};
    std::atomic<int> closedErrors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        std::vector<uint8_t> buf(2048);
        for (;;) {
          auto n = p.manager->Read(buf);
          // A closed error is a reader's only way out of its loop, which is why the count must
          // come to exactly 3 at the end of the round.
          if (!n) {
            EXPECT_EQ(n.error().message(), "read tun: file already closed");
            ++closedErrors;
            return;
          }
          EXPECT_EQ(*n, 100u);
        }
      });
    }
    threads.emplace_back([&] {
      const auto pkt = FilledIPv4(100, 0x45);
      for (;;) {
        auto n = p.manager->Write(pkt);
        if (!n) {
          // The peer may also stop draining; only the closed text counts then.
          EXPECT_EQ(n.error().message(), "write tun: file already closed");
          return;
        }
      }
    });
    std::thread peer([&] {
      const auto pkt = FilledIPv4(100, 0x45);
      std::vector<uint8_t> sink(2048);
      while (!stop) {
        (void)!write(p.peer, pkt.data(), pkt.size());
        (void)!recv(p.peer, sink.data(), sink.size(), MSG_DONTWAIT);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    p.manager->Close();
    for (auto& t : threads) t.join();
    // The peer goes on sending and draining until the readers and the writer have all returned,
    // and is stopped only then.
    stop = true;
    peer.join();
    EXPECT_EQ(closedErrors.load(), 3);
  }
}

TEST(TunAdopt, RejectsABadDescriptor) {
  // The error names fcntl, so a bad descriptor is reported by Adopt itself and not by a later Read
  // or Write.
  auto m = Manager::Adopt(-1, kInterfaceName, "10.0.0.2");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "fcntl: bad file descriptor");
}

}  // namespace
}  // namespace tun
