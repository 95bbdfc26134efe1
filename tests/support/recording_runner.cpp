/*
 * Stands in for the host's command runner in tests. The closure from Runner() logs each call, then
 * picks the answer by the call's position in that log.
 */
#include "support/recording_runner.h"

namespace testsupport {

void RecordingRunner::FailAt(size_t n, std::string output, std::string cause) {
  // FailAt(1, ...) puts one default result at index 0 and the failure at index 1, replacing any
  // earlier script.
  results.assign(n, base::CommandResult{});
  results.push_back(Failed(std::move(output), std::move(cause)));
}

void RecordingRunner::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  outputs_.clear();
  results.clear();
  otherwise = {};
  answer = nullptr;
}

void RecordingRunner::ForgetCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  outputs_.clear();
}

base::CommandRunner RecordingRunner::Runner() {
  return [this](const Argv& argv, base::Output output) {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    outputs_.push_back(output);
    const size_t n = calls_.size() - 1;
    // answer runs with mu_ held, so it must not call Calls(), Outputs() or ForgetCalls(), which
    // lock the same non-recursive mutex.
    if (answer) return answer(argv, n);
    return n < results.size() ? results[n] : otherwise;
  };
}

std::vector<Argv> RecordingRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<base::Output> RecordingRunner::Outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

base::CommandResult Failed(std::string output, std::string cause) {
  return base::CommandResult{std::move(output), base::Fail(std::move(cause))};
}

}  // namespace testsupport
