/*
 * Moves many datagrams per system call in both directions and hides the kernel's segmentation from
 * callers. Receive points one header at each fixed slot, calls recvmmsg and slices merged messages
 * into views of the slots. Send groups the added entries into runs, builds one message per run and
 * walks them with sendmmsg, stepping past those refused. Arrays are kept between calls for reuse,
 * and Send leaves the entries in place until Clear.
 */
#include "base/udp_batch.h"

#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/offload.h"

namespace base {

UdpReceiveBatch::UdpReceiveBatch(UdpSocket& socket, size_t messages) : socket_(socket), messages_(messages) {
  if (KernelOffloads()) {
    (void)socket_.fd().Do(POLLIN, std::nullopt, [&](int fd) -> ssize_t {
      int on = 1;
      // A kernel that refuses the option leaves gro_ false, and each message then holds one
      // datagram.
      gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
      return 0;
    });
  }
  // A merged message fills its 64 KiB: fewer of them hold as many datagrams
  // and keep the resident memory down.
  if (gro_) messages_ = std::min(messages_, kMergedMessages);
  // Sized after the cap above: 4 slots take 256 KiB, the default 32 take 2 MiB.
  storage_.reset(new uint8_t[messages_ * kSlot]);  // uninitialised: pages never used are never touched
  msgs_.resize(messages_);
  iovs_.resize(messages_);
  names_.resize(messages_);
  control_.resize(messages_);
}

Result<size_t> UdpReceiveBatch::Receive(Deadline deadline) {
  // recvmmsg overwrites the name and control lengths and the flags, so the headers are rebuilt for
  // every call.
  for (size_t i = 0; i < messages_; ++i) {
    iovs_[i] = {Slot(i), kSlot};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
    if (gro_) {
      msgs_[i].msg_hdr.msg_control = control_[i].data();
      msgs_[i].msg_hdr.msg_controllen = kControl;
    }
  }
  // Cleared before the wait, so a failed Receive leaves no views from the previous one.
  datagrams_.clear();
  auto got = socket_.fd().Do(POLLIN, deadline, [&](int fd) {
    return recvmmsg(fd, msgs_.data(), static_cast<unsigned>(messages_), MSG_DONTWAIT, nullptr);
  });
  if (!got) return Fail(got.error());
  for (size_t i = 0; i < *got; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    const size_t length = msgs_[i].msg_len;
    const UdpAddr from = UdpAddr::FromSockaddr(names_[i]);
    const bool truncated = (h.msg_flags & MSG_TRUNC) != 0;
    // Without a reported segment size the whole message is one datagram.
    size_t segment = length;
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          // A segment of 0 would keep the slicing loop below from advancing.
          if (size > 0) segment = static_cast<size_t>(size);
        }
      }
    }
    // An empty datagram is valid UDP, but the loop below would not run for it.
    if (length == 0) {
      datagrams_.push_back({std::span<uint8_t>(Slot(i), 0), from, truncated});
      continue;
    }
    // A length of 3000 with segment 1464 gives pieces of 1464, 1464 and 72 bytes. The truncated
    // flag belongs to the message, so all its pieces carry it.
    for (size_t at = 0; at < length; at += segment) {
      datagrams_.push_back({std::span<uint8_t>(Slot(i) + at, std::min(segment, length - at)), from, truncated});
    }
  }
  return datagrams_.size();
}

UdpSendBatch::UdpSendBatch(UdpSocket& socket) : socket_(socket), gso_(KernelOffloads()) {}

void UdpSendBatch::Add(std::span<const uint8_t> datagram, const UdpAddr& to) {
  Entry e{datagram, to, {}, 0};
  // Send points msg_name at this copy inside entries_, so nothing may be added while Send runs,
  // not even from onError.
  e.nameLen = to.ToSockaddr(e.name);
  entries_.push_back(e);
}

Status UdpSendBatch::SendOne(const Entry& e) {
  auto r = socket_.fd().Do(POLLOUT, std::nullopt, [&](int fd) {
    return sendto(fd, e.data.data(), e.data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&e.name),
                  e.nameLen);
  });
  if (!r) return Fail(r.error());
  return {};
}

UdpSendBatch::Sent UdpSendBatch::Send(const SendError& onError) {
  Sent sent;
  const size_t n = entries_.size();
  iovs_.resize(n);
  msgs_.clear();
  msgFirst_.clear();
  // Messages keep pointers into iovs_ and control_, so both get their full size before any is
  // built; there are at most n messages.
  if (control_.size() < n) control_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    iovs_[i] = {const_cast<uint8_t*>(entries_[i].data.data()), entries_[i].data.size()};
  }
  // One message per run: same address, same size but a shorter last one.
  for (size_t i = 0; i < n;) {
    const size_t size = entries_[i].data.size();
    size_t j = i + 1;
    // Sizes 1200, 1200, 500, 1200 to one address make a run of three and a run of one: the kernel
    // cuts at a fixed size, so a shorter datagram can only end a run. At 1464 bytes the byte limit
    // stops a run at 44 datagrams. Empty datagrams go alone.
    if (gso_ && size > 0) {
      size_t bytes = size;
      while (j < n && j - i < kMaxSegments && entries_[j].to == entries_[i].to && entries_[j].data.size() > 0 &&
             entries_[j].data.size() <= size && bytes + entries_[j].data.size() <= kMaxSegmentBytes) {
        bytes += entries_[j].data.size();
        if (entries_[j++].data.size() < size) break;
      }
    }
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iovs_[i];
    m.msg_hdr.msg_iovlen = j - i;
    m.msg_hdr.msg_name = &entries_[i].name;
    m.msg_hdr.msg_namelen = entries_[i].nameLen;
    if (j - i > 1) {
      // msgs_.size() is the index this message is about to get, so no two messages share a control
      // buffer.
      auto& control = control_[msgs_.size()];
      m.msg_hdr.msg_control = control.data();
      m.msg_hdr.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits in 16 bits: a run of two or more stays within kMaxSegmentBytes.
      const auto segment = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    msgs_.push_back(m);
    msgFirst_.push_back(i);
    i = j;
  }

  // Each datagram has its own iovec, so a message's iovec count is its datagram count.
  auto countOf = [&](size_t m) { return msgs_[m].msg_hdr.msg_iovlen; };
  for (size_t next = 0; next < msgs_.size();) {
    int err = 0;
    auto r = socket_.fd().Do(POLLOUT, std::nullopt, [&](int fd) {
      // sendmmsg may stop early and return how many messages went. It fails only when the first
      // one given is refused, so an error always concerns the message at next.
      int k = sendmmsg(fd, msgs_.data() + next, static_cast<unsigned>(msgs_.size() - next), MSG_DONTWAIT);
      if (k < 0) err = errno;
      return static_cast<ssize_t>(k);
    });
    if (r) {
      for (size_t m = next; m < next + *r; ++m) {
        for (size_t d = 0; d < countOf(m); ++d)
          sent.bytes += static_cast<int64_t>(entries_[msgFirst_[m] + d].data.size());
      }
      next += *r;
      continue;
    }
    // Checked before the error is put down to a datagram, since a closed socket would fail the
    // rest too.
    if (socket_.fd().Closed()) {
      onError(msgFirst_[next], r.error());
      sent.closed = true;
      return sent;
    }
    if (countOf(next) == 1) {
      onError(msgFirst_[next], r.error());  // this one datagram cannot go: the rest still may
      ++next;
      continue;
    }
    // The run as one message was refused: without segmentation support
    // (EIO: no checksum offload on the way out; ENOPROTOOPT, EOPNOTSUPP: an
    // old kernel) stop asking; a run longer than the path allows (EINVAL)
    // only goes one by one this time. Each datagram then stands alone.
    if (err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) gso_ = false;
    // Clearing gso_ affects the runs of later Send calls. Messages already built here keep their
    // UDP_SEGMENT and, if refused, come through this same path.
    for (size_t d = 0; d < countOf(next); ++d) {
      const size_t index = msgFirst_[next] + d;
      if (auto one = SendOne(entries_[index]); !one) {
        onError(index, one.error());
        if (socket_.fd().Closed()) {
          sent.closed = true;
          return sent;
        }
      } else {
        sent.bytes += static_cast<int64_t>(entries_[index].data.size());
      }
    }
    // Each datagram of the run has been sent or reported by now, so the run is not tried again.
    ++next;
  }
  return sent;
}

}  // namespace base
