/*
 * Builds the host steps a tunnel client calls and answers them from values the test sets, with a
 * socket pair for each device. Steps and test threads share one mutex; the callbacks keep a
 * pointer to the host, so it must outlive them and the devices they make.
 */
#include "support/fake_host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

FakeHost::~FakeHost() {
  Release();
  // Closes just the test's ends; the other end of each pair went to Adopt.
  for (int fd : peers_) close(fd);
}

void FakeHost::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeHost::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeHost::SetEnableResult(base::Status st) {
  std::lock_guard lock(mu_);
  enableResult_ = std::move(st);
}

void FakeHost::SetDisableResult(base::Status st) {
  std::lock_guard lock(mu_);
  disableResult_ = std::move(st);
}

void FakeHost::FailTunOpen(std::optional<base::Error> error) {
  std::lock_guard lock(mu_);
  tunError_ = std::move(error);
}

void FakeHost::FailCommand(std::string prefix) {
  std::lock_guard lock(mu_);
  failCommand_ = std::move(prefix);
}

std::vector<std::string> FakeHost::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeHost::Peer() {
  std::lock_guard lock(mu_);
  return peers_.empty() ? -1 : peers_.back();
}

void FakeHost::Record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

client::HostSteps FakeHost::Steps() {
  client::HostSteps s;
  s.enableKillSwitch = [this](const std::string& ip, int port) {
    std::unique_lock lock(mu_);
    calls_.push_back("enable " + ip + " " + std::to_string(port));
    // Waiting gives up mu_, so the test can read Calls or set the result meanwhile; enableResult_
    // is read after the wait. After 10 seconds the step answers even if still held.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    return enableResult_;
  };
  s.disableKillSwitch = [this] {
    std::lock_guard lock(mu_);
    calls_.push_back("disable");
    return disableResult_;
  };
  s.newTun = [this](const std::string& name, const std::string& ip) -> base::Result<std::unique_ptr<tun::Manager>> {
    std::lock_guard lock(mu_);
    calls_.push_back("tun " + name + " " + ip);
    if (tunError_) return base::Fail(*tunError_);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return base::Fail("socketpair");
    peers_.push_back(fds[1]);
    // This runner locks mu_ itself, so it must not run while newTun still holds the lock.
    return tun::Manager::Adopt(fds[0], name, ip, [this](const std::vector<std::string>& argv, base::Output) {
      std::string joined;
      for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
      base::CommandResult r;
      std::lock_guard lock(mu_);
      calls_.push_back(joined);
      // A plain text prefix, not whole words: "ip a" also fails "ip addr add". An empty prefix
      // fails nothing.
      if (!failCommand_.empty() && joined.starts_with(failCommand_)) {
        r.output = "boom\n";
        r.status = base::Fail("exit status 1");
      }
      return r;
    });
  };
  return s;
}

}  // namespace testsupport
