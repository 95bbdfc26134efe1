// Packet transfer on the TUN device. Read and Write run on two threads at
// once while Close may come from a third: the descriptor sits in a
// WakeableFd, so a waiting Read is woken and leaves before the number is
// released, and nothing here ever sees a would-block error.
//
// With the virtio-net header a read may bring a super-packet. It stays in
// readBuffer_ and each Read writes the next of its packets into the caller's
// buffer; only when none is left does a Read touch the device again. The
// lock is held for one attempt, never while waiting for the device, so a
// reader that waits does not hold up one that finds packets.
#include "tun/manager.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tun {

Manager::Manager(std::unique_ptr<base::WakeableFd> iface, std::string name, std::string ip, base::CommandRunner runner,
                 Format format)
    : iface_(std::move(iface)),
      name_(std::move(name)),
      ip_(std::move(ip)),
      runner_(std::move(runner)),
      format_(format) {
  if (format_ == Format::kVirtio) readBuffer_.resize(kVirtioHeaderSize + kMaxSuperPacket);
}

base::Result<std::unique_ptr<Manager>> Manager::Adopt(int fd, std::string name, std::string ip,
                                                      base::CommandRunner runner, Format format) {
  auto iface = base::WakeableFd::Adopt(fd);
  if (!iface) return base::Fail(iface.error());
  return std::unique_ptr<Manager>(
      new Manager(std::move(*iface), std::move(name), std::move(ip), std::move(runner), format));
}

base::Result<size_t> Manager::Read(std::span<uint8_t> buf, base::Deadline wait) {
  if (format_ == Format::kPlain) {
    auto n = iface_->Do(POLLIN, wait, [&](int fd) { return ::read(fd, buf.data(), buf.size()); });
    if (!n) return base::Fail(base::Wrap("read tun", n.error()));
    return *n;
  }
  std::optional<base::Error> malformed;
  auto n = iface_->Do(POLLIN, wait, [&](int fd) -> ssize_t {
    std::lock_guard lock(readMu_);
    for (;;) {
      if (pending_ && nextPending_ < pending_->Count()) {
        const size_t i = nextPending_++;
        if (pending_->Size(i) > buf.size()) {
          pending_.reset();  // the rest would not fit either
          malformed = base::Error("packet larger than the buffer");
          errno = EMSGSIZE;
          return -1;
        }
        return static_cast<ssize_t>(pending_->Write(i, buf));
      }
      pending_.reset();
      ssize_t r = ::read(fd, readBuffer_.data(), readBuffer_.size());
      if (r < 0) return -1;
      const size_t got = static_cast<size_t>(r);
      if (got < kVirtioHeaderSize) {
        malformed = base::Error("read shorter than the virtio header");
        errno = EBADMSG;
        return -1;
      }
      auto header =
          ParseVirtioHeader(std::span<const uint8_t, kVirtioHeaderSize>(readBuffer_.data(), kVirtioHeaderSize));
      auto segments =
          Segmenter::Make(header, std::span(readBuffer_.data() + kVirtioHeaderSize, got - kVirtioHeaderSize));
      if (!segments) {
        malformed = segments.error();
        errno = EBADMSG;
        return -1;
      }
      pending_ = std::move(*segments);
      nextPending_ = 0;
    }
  });
  if (!n) return base::Fail(base::Wrap("read tun", malformed ? *malformed : n.error()));
  return *n;
}

base::Status Manager::WriteVector(std::span<const iovec> iov) {
  auto n =
      iface_->Do(POLLOUT, std::nullopt, [&](int fd) { return ::writev(fd, iov.data(), static_cast<int>(iov.size())); });
  if (!n) return base::Fail(base::Wrap("write tun", n.error()));
  return {};
}

base::Result<size_t> Manager::Write(std::span<const uint8_t> buf) {
  static const uint8_t kNoOffload[kVirtioHeaderSize] = {};
  base::Status written;
  if (format_ == Format::kPlain) {
    auto n = iface_->Do(POLLOUT, std::nullopt, [&](int fd) { return ::write(fd, buf.data(), buf.size()); });
    if (!n) return base::Fail(base::Wrap("write tun", n.error()));
  } else {
    const iovec iov[2] = {{const_cast<uint8_t*>(kNoOffload), kVirtioHeaderSize},
                          {const_cast<uint8_t*>(buf.data()), buf.size()}};
    if (auto st = WriteVector(iov); !st) return base::Fail(st.error());
  }
  // The caller handed one packet; the device takes it whole or not at all.
  return buf.size();
}

void Manager::WriteBatch(std::span<const std::span<const uint8_t>> packets, const WriteError& onError) {
  if (format_ == Format::kPlain) {
    for (size_t i = 0; i < packets.size(); ++i) {
      if (auto w = Write(packets[i]); !w) onError(i, w.error());
    }
    return;
  }
  std::lock_guard lock(writeMu_);
  for (const DeviceWrite& w : coalescer_.Plan(packets)) {
    iov_.clear();
    iov_.push_back({const_cast<uint8_t*>(w.head.data()), w.headSize});
    for (size_t i = w.first, n = 0; n < w.count; i = coalescer_.Next(i), ++n) {
      auto rest = packets[i].subspan(w.skip);
      iov_.push_back({const_cast<uint8_t*>(rest.data()), rest.size()});
    }
    auto st = WriteVector(iov_);
    if (st) continue;
    if (w.count == 1 || iface_->Closed()) {
      for (size_t i = w.first, n = 0; n < w.count; i = coalescer_.Next(i), ++n) onError(i, st.error());
      continue;
    }
    // The device refused the super-packet: each segment on its own, so only
    // the ones it refuses as well are lost.
    for (size_t i = w.first, n = 0; n < w.count; i = coalescer_.Next(i), ++n) {
      if (auto one = Write(packets[i]); !one) onError(i, one.error());
    }
  }
}

base::Status Manager::WaitReadable(base::Deadline wait) {
  auto n = iface_->Do(POLLIN, wait, [&](int fd) -> ssize_t {
    if (Pending()) return 0;
    pollfd ready{fd, POLLIN, 0};
    int r = ::poll(&ready, 1, 0);
    if (r > 0) return 0;
    if (r == 0) errno = EAGAIN;
    return -1;
  });
  if (!n) return base::Fail(base::Wrap("read tun", n.error()));
  return {};
}

bool Manager::Pending() {
  std::lock_guard lock(readMu_);
  return pending_ && nextPending_ < pending_->Count();
}

void Manager::Close() { iface_->Close(); }

}  // namespace tun
