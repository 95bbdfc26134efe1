/*
 * Runs small real programs through RunCommand and checks what comes back: a status that carries
 * the error text, and the captured output. The later tests let the child report its own process
 * state, which the parent then parses. They need a Unix system with sh, ps and /proc.
 */
#include "base/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

namespace base {
namespace {

TEST(RunCommand, CapturesBothStreamsInOrder) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2"}, Output::Capture);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(RunCommand, NonZeroExitIsAnError) {
  // Output written before the failure is kept, so callers can show it beside the exit status.
  auto r = RunCommand({"sh", "-c", "echo nope; exit 3"}, Output::Capture);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.output, "nope\n");
}

TEST(RunCommand, DiscardDropsOutput) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2"}, Output::Discard);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, MissingProgram) {
  auto r = RunCommand({"kivro-no-such-program", "x"}, Output::Capture);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "exec: \"kivro-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, ArgumentsAreNotShellWords) {
  // printf repeats its format for each argument, so the bars show where one ends; a shell would
  // have split or expanded them.
  auto r = RunCommand({"printf", "%s|", "a b", "$HOME", ";rm"}, Output::Capture);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "a b|$HOME|;rm|");
}

TEST(RunCommand, StdinIsNull) {
  // cat ends only at end of input; an inherited terminal would leave it waiting.
  auto r = RunCommand({"cat"}, Output::Capture);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.output, "");
}

// A signal for our process group must not cut a host command off halfway.
TEST(RunCommand, ChildLeadsItsOwnProcessGroup) {
  auto r = RunCommand({"sh", "-c", "echo $$ $(ps -o pgid= -p $$)"}, Output::Capture);
  ASSERT_TRUE(r.status.has_value()) << r.output;
  std::istringstream in(r.output);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  // A group leader's process ID equals its group ID.
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, static_cast<long>(getpgrp()));
}

TEST(RunCommand, ChildKeepsStopSignalsBlocked) {
  auto r = RunCommand({"grep", "SigBlk", "/proc/self/status"}, Output::Capture);
  ASSERT_TRUE(r.status.has_value()) << r.output;
  std::istringstream in(r.output);
  std::string label;
  unsigned long long mask = 0;
  in >> label >> std::hex >> mask;
  // Signal n is bit n-1 of the hexadecimal mask: SIGINT (2) gives 0x2, SIGTERM (15) gives 0x4000.
  EXPECT_EQ(mask & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))), (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)))
      << r.output;
}

TEST(FormatArgv, Brackets) { EXPECT_EQ(FormatArgv({"iptables", "-P", "INPUT", "DROP"}), "[iptables -P INPUT DROP]"); }

}  // namespace
}  // namespace base
