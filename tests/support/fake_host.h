// Host steps for a tunnel client that change nothing on the host: the kill
// switch and every device command are recorded, and each TUN device is one
// end of a SOCK_SEQPACKET pair whose other end the test holds.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"

namespace testsupport {

class FakeHost {
 public:
  FakeHost() = default;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost();

  // While held, the kill switch step waits (bounded) until Release.
  void Hold();
  void Release();

  // What the steps answer; each takes effect for later calls.
  void SetEnableResult(base::Status st);
  void SetDisableResult(base::Status st);
  // Opening a device fails with this error; nullopt opens it again.
  void FailTunOpen(std::optional<base::Error> error);
  // A device command whose words start with this text fails with output
  // "boom\n" and "exit status 1".
  void FailCommand(std::string prefix);

  // "enable <ip> <port>", "disable", "tun <name> <ip>" and the device's
  // commands joined by spaces, in order.
  std::vector<std::string> Calls();
  // The test's end of the newest device, -1 before the first.
  int Peer();

  client::HostSteps Steps();

 private:
  void Record(std::string call);

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool held_ = false;
  base::Status enableResult_;
  base::Status disableResult_;
  std::optional<base::Error> tunError_;
  std::string failCommand_;
  std::vector<std::string> calls_;
  std::vector<int> peers_;
};

}  // namespace testsupport
