// The tunnel's TUN interface: one bare IP packet per Read or Write, the
// address and link state set with `ip`, resolver settings with `resolvectl`.
// The interface is not persistent: closing the device removes it with its
// address, route and resolver settings.
//
// Where the kernel offers it, the device carries a virtio-net header and TCP
// (and UDP) super-packets in both directions. That stays in here: Read still
// hands out one IP packet of at most the MTU at a time (a super-packet is
// split over as many Reads), and WriteBatch joins the TCP segments of one
// flow into one write.
#pragma once

#include <sys/uio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/command.h"
#include "base/error.h"
#include "base/fd.h"
#include "tun/offload.h"

namespace tun {

inline constexpr const char* kInterfaceName = "kivro0";
// The tunnel network's prefix length, as the client's address is given without one.
inline constexpr int kDefaultPrefixLength = 24;
// The tunnel interface's MTU, at both ends: a full-size inner packet plus 44
// bytes of header, nonce and tag plus 28 of UDP and IPv4 makes 1492, which
// fits a 1500-byte path without fragments.
inline constexpr int kInterfaceMTU = 1420;

class Manager {
 public:
  // How packets sit on the descriptor.
  enum class Format {
    kPlain,   // one bare IP packet per read or write
    kVirtio,  // a virtio-net header in front of each, super-packets allowed
  };

  // A manager over an already-open packet descriptor (tests hand in one end
  // of a SOCK_SEQPACKET socketpair, which keeps packet boundaries).
  static base::Result<std::unique_ptr<Manager>> Adopt(int fd, std::string name, std::string ip,
                                                      base::CommandRunner runner = base::HostRunner(),
                                                      Format format = Format::kPlain);

  // The MTU (an ioctl on the interface our device is attached to; 0 keeps
  // the kernel's, and an adopted descriptor that is no TUN device has none),
  // then two `ip` commands: address with its prefix length, link up.
  [[nodiscard]] base::Status Create(int mtu = kInterfaceMTU, int prefixLength = kDefaultPrefixLength);
  // Two `resolvectl` commands: DNS server, routing domain "~.".
  [[nodiscard]] base::Status SetDNS(const std::string& dns);

  // One packet into buf; waits for one until `wait` (none: for ever;
  // Clock::time_point::min(): only what is already there, else "i/o
  // timeout"). "read tun: file already closed" after Close. Several threads
  // may read; the rest of a super-packet goes to whoever reads next.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf, base::Deadline wait = std::nullopt);
  // One packet; returns its length. "write tun: file already closed" after Close.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> buf);
  // Several packets, in as few writes as the device allows; onError(i, e)
  // for each packet i that did not go. One thread at a time.
  using WriteError = std::function<void(size_t index, const base::Error& error)>;
  void WriteBatch(std::span<const std::span<const uint8_t>> packets, const WriteError& onError);
  // Wakes a waiting Read, then releases the device. Idempotent.
  void Close();

  const std::string& name() const { return name_; }
  // Waits until a Read would find a packet (one already split off, or the
  // device readable), without taking it. Errors as Read's.
  [[nodiscard]] base::Status WaitReadable(base::Deadline wait = std::nullopt);
  // Packets of a super-packet already read, not yet handed out: a reader
  // that leaves some behind while another waits on the device must come
  // back for them.
  bool Pending();

 private:
  Manager(std::unique_ptr<base::WakeableFd> iface, std::string name, std::string ip, base::CommandRunner runner,
          Format format);
  // One write of `iov` to the device; "write tun: ..." on failure.
  base::Status WriteVector(std::span<const iovec> iov);

  std::unique_ptr<base::WakeableFd> iface_;
  std::string name_;
  std::string ip_;
  base::CommandRunner runner_;
  const Format format_;

  std::mutex readMu_;                 // guards the three below
  std::vector<uint8_t> readBuffer_;   // one read of the device: virtio header + super-packet
  std::optional<Segmenter> pending_;  // over readBuffer_: the packets not yet handed out
  size_t nextPending_ = 0;

  std::mutex writeMu_;  // guards the two below
  Coalescer coalescer_;
  std::vector<iovec> iov_;
};

// Opens /dev/net/tun and attaches it to a new, non-persistent interface
// `name` (IFF_TUN | IFF_NO_PI, one queue, and IFF_VNET_HDR with TCP and UDP
// segmentation offload where the kernel takes it and base::KernelOffloads()
// allows). "failed to create TUN interface: %w".
[[nodiscard]] base::Result<std::unique_ptr<Manager>> NewManager(const std::string& name, const std::string& ip,
                                                                base::CommandRunner runner = base::HostRunner());

}  // namespace tun
