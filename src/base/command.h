// Host commands go through one door: the program is found on the search path
// and started without a shell, each argument one string, standard input the
// null device. Code that changes the host takes a CommandRunner so tests can
// record the argument vectors instead of running them.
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

// "[iptables -P INPUT DROP]": a vector printed as its elements in brackets.
std::string FormatArgv(const std::vector<std::string>& argv);

}  // namespace base
