// Packet transfer on the TUN device. Read and Write run on two threads at
// once while Close may come from a third: the descriptor sits in a
// WakeableFd, so a waiting Read is woken and leaves before the number is
// released, and nothing here ever sees a would-block error.
#include "tun/manager.h"

#include <poll.h>
#include <unistd.h>

namespace tun {

Manager::Manager(std::unique_ptr<base::WakeableFd> iface, std::string name, std::string ip, base::CommandRunner runner)
    : iface_(std::move(iface)), name_(std::move(name)), ip_(std::move(ip)), runner_(std::move(runner)) {}

base::Result<std::unique_ptr<Manager>> Manager::Adopt(int fd, std::string name, std::string ip,
                                                      base::CommandRunner runner) {
  auto iface = base::WakeableFd::Adopt(fd);
  if (!iface) return base::Fail(iface.error());
  return std::unique_ptr<Manager>(new Manager(std::move(*iface), std::move(name), std::move(ip), std::move(runner)));
}

base::Result<size_t> Manager::Read(std::span<uint8_t> buf) {
  auto n = iface_->Do(POLLIN, std::nullopt, [&](int fd) { return ::read(fd, buf.data(), buf.size()); });
  if (!n) return base::Fail(base::Wrap("read tun", n.error()));
  return *n;
}

base::Result<size_t> Manager::Write(std::span<const uint8_t> buf) {
  auto n = iface_->Do(POLLOUT, std::nullopt, [&](int fd) { return ::write(fd, buf.data(), buf.size()); });
  if (!n) return base::Fail(base::Wrap("write tun", n.error()));
  // The caller handed one packet; the device takes it whole or not at all.
  return buf.size();
}

void Manager::Close() { iface_->Close(); }

}  // namespace tun
