// A command runner that records every vector instead of running it and
// answers from a script, for tests of code that drives host tools.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/command.h"

namespace testsupport {

using Argv = std::vector<std::string>;

// The n-th call gets results[n]; calls past the script's end get `otherwise`
// (success unless set). Safe to call from several threads.
class RecordingRunner {
 public:
  std::vector<base::CommandResult> results;
  base::CommandResult otherwise;
  // When set, answers every call instead of results and otherwise; index is
  // the call's position from 0.
  std::function<base::CommandResult(const Argv& argv, size_t index)> answer;

  // Every call succeeds except the one at index n.
  void FailAt(size_t n, std::string output, std::string cause);

  // Forgets the calls and the script.
  void Clear();
  // Forgets the calls only.
  void ForgetCalls();

  base::CommandRunner Runner();
  std::vector<Argv> Calls() const;
  std::vector<base::Output> Outputs() const;

 private:
  mutable std::mutex mu_;  // guards calls_ and outputs_
  std::vector<Argv> calls_;
  std::vector<base::Output> outputs_;
};

// A failed command with its output and cause.
base::CommandResult Failed(std::string output, std::string cause);

}  // namespace testsupport
