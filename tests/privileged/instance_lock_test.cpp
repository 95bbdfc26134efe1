// One program per network namespace, with the real programs: two tunnels
// started in one namespace (the second is refused and names the first), and
// two desktop programs (the second brings the first one's window forward and
// ends; a tunnel beside them is refused). Each test runs in namespaces of its
// own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "host/instance_lock_linux.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The lock file the programs take inside ns.
std::string LockPathIn(const netns::Namespace& ns) {
  auto in = ns.Enter();
  EXPECT_TRUE(in) << in.error().message();
  if (!in) return "";
  auto id = base::NetworkNamespaceId();
  EXPECT_TRUE(id) << id.error().message();
  return id ? host::LockPath(host::DefaultLockFolder(), *id) : "";
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fs::exists(path);
}

// A program stopped by a signal leaves its files behind (harmlessly); the
// test takes them away with its namespace.
struct RemoveAtEnd {
  std::string lock;
  ~RemoveAtEnd() {
    if (lock.empty()) return;
    std::error_code ignored;
    fs::remove(lock, ignored);
    fs::remove(host::SocketPath(lock), ignored);
  }
};

TEST(InstanceLock, SecondTunnelInTheNamespaceIsRefusedAndNamesTheFirst) {
  KIVRO_REQUIRE_NETNS();
  netns::TwoHosts t;
  auto made = t.Init(71);
  ASSERT_TRUE(made) << made.error().message();
  RemoveAtEnd cleanup{LockPathIn(*t.client)};
  auto server = t.StartServer();
  ASSERT_TRUE(server) << server.error().message();

  auto first = t.StartClient();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->WaitForLog("✅ Connected to KivroVPN server", 10s)) << (*first)->Log();
  const auto holder = host::ReadLockHolder(cleanup.lock);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->program, "kivrovpn-tunnel");

  auto second = t.StartClient();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->Wait(10s), 1) << (*second)->Log();
  EXPECT_THAT((*second)->Log(),
              HasSubstr(fmt::format("kivrovpn-tunnel: kivrovpn-tunnel (PID {}) already runs in this network namespace",
                                    holder->pid)));
  // Refused before it touched anything: the first one still runs, its
  // interface untouched.
  EXPECT_EQ((*first)->Wait(0ms), std::nullopt) << (*first)->Log();
  EXPECT_TRUE(t.client->Run({"ip", "link", "show", "kivro0"}).status);
  EXPECT_THAT((*second)->Log(), ::testing::Not(HasSubstr("TUN")));

  EXPECT_EQ((*first)->Stop(), 0) << (*first)->Log();
  EXPECT_FALSE(fs::exists(cleanup.lock)) << "released at a normal end";
}

#ifdef KIVRO_GUI_BIN
TEST(InstanceLock, SecondDesktopProgramBringsTheFirstForwardAndEnds) {
  KIVRO_REQUIRE_NETNS();
  auto ns = netns::Namespace::Create("gui");
  ASSERT_TRUE(ns) << ns.error().message();
  RemoveAtEnd cleanup{LockPathIn(**ns)};
  netns::Process::Options options{.env = {"QT_QPA_PLATFORM=offscreen"}, .limit = 60s};

  auto first = netns::Process::Start(**ns, {KIVRO_GUI_BIN}, options);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(WaitForFile(host::SocketPath(cleanup.lock), 20s)) << (*first)->Log();
  EXPECT_EQ(host::ReadLockHolder(cleanup.lock)->program, "kivrovpn-gui");

  auto second = netns::Process::Start(**ns, {KIVRO_GUI_BIN}, options);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->Wait(20s), 0) << (*second)->Log();
  EXPECT_THAT((*second)->Log(), HasSubstr("already running; its window was brought forward"));
  EXPECT_TRUE((*first)->WaitForLog("Another start of KivroVPN brought this window forward", 5s)) << (*first)->Log();
  EXPECT_EQ((*first)->Wait(0ms), std::nullopt) << (*first)->Log();

  // A tunnel started beside it is refused and names it.
  const auto holder = host::ReadLockHolder(cleanup.lock);
  ASSERT_TRUE(holder);
  auto tunnel = netns::Process::Start(**ns, {KIVRO_TUNNEL_BIN, "198.18.0.1", "51820", "10.9.0.2"}, options);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ((*tunnel)->Wait(10s), 1) << (*tunnel)->Log();
  EXPECT_THAT((*tunnel)->Log(), HasSubstr(fmt::format("kivrovpn-gui (PID {}) already runs", holder->pid)));

  // A desktop program in another namespace is a program of its own.
  auto other = netns::Namespace::Create("gui2");
  ASSERT_TRUE(other) << other.error().message();
  RemoveAtEnd otherCleanup{LockPathIn(**other)};
  auto third = netns::Process::Start(**other, {KIVRO_GUI_BIN}, options);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(WaitForFile(host::SocketPath(otherCleanup.lock), 20s)) << (*third)->Log();
}
#endif

}  // namespace
