// Datagrams in batches, the way the data path moves them: every queued
// datagram with one recvmmsg, and a whole batch with one sendmmsg.
//
// Where the kernel has it (and base::KernelOffloads() allows), the socket
// also does segmentation offload: on receive, UDP_GRO hands over runs of
// same-size datagrams from one sender as one message, which is split here by
// the segment size the kernel reports; on send, a run of same-size datagrams
// to one address (the last may be shorter) goes as one message with
// UDP_SEGMENT. Either way the datagrams on the wire are the same bytes.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/udp.h"

namespace base {

struct ReceivedDatagram {
  std::span<uint8_t> data;
  UdpAddr from;
  bool truncated = false;  // longer than a receive buffer: cut
};

class UdpReceiveBatch {
 public:
  // `messages` receive buffers of 64 KiB (at most 4 with UDP_GRO, where
  // each holds a run). Turns UDP_GRO on where it can: from then on this
  // batch must be the socket's only receiver.
  explicit UdpReceiveBatch(UdpSocket& socket, size_t messages = 32);

  // Waits until `deadline` for the first datagram, then takes what is queued
  // and returns how many datagrams there are. The socket's errors as they
  // are ("i/o timeout", "file already closed", ...).
  [[nodiscard]] Result<size_t> Receive(Deadline deadline);
  // The datagrams of the last Receive; valid until the next one.
  std::span<const ReceivedDatagram> datagrams() const { return datagrams_; }
  bool Merging() const { return gro_; }

 private:
  uint8_t* Slot(size_t i) { return storage_.get() + i * kSlot; }

  static constexpr size_t kSlot = 65536;  // any datagram, or a merged run, fits whole
  static constexpr size_t kControl = CMSG_SPACE(sizeof(int));
  static constexpr size_t kMergedMessages = 4;  // with UDP_GRO: up to 4 × 44 datagrams of 1464 bytes

  UdpSocket& socket_;
  size_t messages_;
  bool gro_ = false;
  std::unique_ptr<uint8_t[]> storage_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::array<uint8_t, kControl>> control_;
  std::vector<ReceivedDatagram> datagrams_;
};

class UdpSendBatch {
 public:
  explicit UdpSendBatch(UdpSocket& socket);

  void Clear() { entries_.clear(); }
  // The bytes must stay where they are until Send returns.
  void Add(std::span<const uint8_t> datagram, const UdpAddr& to);
  size_t size() const { return entries_.size(); }

  struct Sent {
    int64_t bytes = 0;    // of the datagrams that went
    bool closed = false;  // the socket was closed: the rest were not tried
  };
  // Sends every datagram added, in order; onError(i, e) for each one that
  // did not go (once only, for the first, when the socket has been closed).
  using SendError = std::function<void(size_t index, const Error& error)>;
  Sent Send(const SendError& onError);

 private:
  struct Entry {
    std::span<const uint8_t> data;
    UdpAddr to;
    sockaddr_storage name;
    socklen_t nameLen;
  };
  Status SendOne(const Entry& e);

  static constexpr size_t kMaxSegments = 64;         // the kernel's limit for one UDP_SEGMENT send
  static constexpr size_t kMaxSegmentBytes = 65507;  // the most one IPv4 UDP message carries
  static constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));

  UdpSocket& socket_;
  bool gso_;
  std::vector<Entry> entries_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  std::vector<size_t> msgFirst_;  // per message: its first datagram
  std::vector<std::array<uint8_t, kControl>> control_;
};

}  // namespace base
