// The namespace helper itself: other privileged tests lean on it.
#include "support/netns.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Netns, LinkedNamespacesReachEachOther) {
  KIVRO_REQUIRE_NETNS();
  auto a = netns::Namespace::Create("na");
  auto b = netns::Namespace::Create("nb");
  ASSERT_TRUE(a && b);
  // The 9 is the third octet of both addresses; the first namespace gets .1 and the second .2.
  auto link = netns::Connect(**a, **b, 9);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->aAddress, "198.18.9.1");
  EXPECT_EQ(link->bAddress, "198.18.9.2");
  auto ping = (*a)->Run({"ping", "-c1", "-W2", link->bAddress});
  EXPECT_TRUE(ping.status) << ping.output;
  // The root namespace has no such link.
  EXPECT_FALSE(base::RunCommand({"ip", "link", "show", link->aInterface}, base::Output::Discard).status);
}

TEST(Netns, ProcessesStopAndTheirLogsAreKept) {
  KIVRO_REQUIRE_NETNS();
  auto ns = netns::Namespace::Create("proc");
  ASSERT_TRUE(ns);
  // With exec the shell becomes the sleep, so there is no child left behind when the process is
  // stopped.
  auto proc = netns::Process::Start(**ns, {"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE((*proc)->WaitForLog("ready", 5s)) << (*proc)->Log();
  // No value means that the process was still running when the 50 ms were over.
  EXPECT_FALSE((*proc)->Wait(50ms));
  // 143, the shell's convention for a process ended by signal 15, SIGTERM. A second Stop must
  // return the same status.
  EXPECT_EQ((*proc)->Stop(), 128 + 15);
  EXPECT_EQ((*proc)->Stop(), 128 + 15);
  EXPECT_EQ(base::RunCommand({"ip", "netns", "pids", (*ns)->name()}, base::Output::Capture).output, "");

  auto quick = netns::Process::Start(**ns, {"sh", "-c", "exit 3"});
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)->Wait(5s), 3);
}

TEST(Netns, ResolvectlStandInRecordsItsCalls) {
  KIVRO_REQUIRE_NETNS();
  auto ns = netns::Namespace::Create("dns");
  ASSERT_TRUE(ns);
  netns::TempDir bin;
  ASSERT_FALSE(bin.path().empty());
  auto calls = netns::WriteResolvectlStub(bin.path());
  ASSERT_TRUE(calls) << calls.error().message();

  // The folder goes in front of the search path, so the name resolvectl finds the stub.
  auto proc = netns::Process::Start(**ns, {"resolvectl", "dns", "kivro0", "1.1.1.1"}, {.pathPrefix = {bin.path()}});
  ASSERT_TRUE(proc);
  EXPECT_EQ((*proc)->Wait(5s), 0) << (*proc)->Log();
  // The other way to reach the stub, a runner that stays in the current namespace. Both calls must
  // land in the same file, in order and without the program's name.
  auto run = netns::PathRunner(bin.path())({"resolvectl", "domain", "kivro0", "~."}, base::Output::Discard);
  EXPECT_TRUE(run.status);
  EXPECT_EQ(netns::ReadFile(*calls), "dns kivro0 1.1.1.1\ndomain kivro0 ~.\n");
}

}  // namespace
