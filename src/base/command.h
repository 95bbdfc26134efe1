// Host commands go through one door: the program is found on the search path
// and started without a shell, each argument one string, standard input the
// null device. Code that changes the host takes a CommandRunner so tests can
// record the argument vectors instead of running them. The one other way a
// process starts, RunAs, is here too: a child that becomes another user
// before it does its work.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

enum class Output { Capture, Discard };

struct CommandResult {
  std::string output;  // standard output and standard error together (Capture only)
  Status status;       // cause text such as "exit status 1"
};

using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv, Output)>;

// Runs argv[0] from the search path and waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, Output output);

// The real runner, as a CommandRunner.
CommandRunner HostRunner();

// The identity a child takes before it does anything else.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What work done in a child reports back: a step of the caller's naming
// (0: done), the errno it failed with, and an index into the caller's data.
struct ChildReport {
  int step = 0;
  int err = 0;
  int index = 0;
};
// The step a child reports when it could not take the credentials.
inline constexpr int kCredentialsStep = -1;

struct ChildResult {
  std::optional<ChildReport> report;  // none when the child ended without one
  int waitStatus = 0;
};

// Runs work in a child process that has first taken the credentials `as`
// (groups, then gid, then uid, so it cannot take root back), and waits for
// it. work runs between fork and _exit of a program that may have other
// threads: plain system calls only, nothing that allocates or locks. Fails
// only when no child could be started ("pipe", "fork").
[[nodiscard]] Result<ChildResult> RunAs(const Credentials& as, const std::function<ChildReport()>& work);

// "[iptables -P INPUT DROP]": a vector printed as its elements in brackets.
std::string FormatArgv(const std::vector<std::string>& argv);

}  // namespace base
