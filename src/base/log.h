// The standard-error logger: "2026/12/15 09:05:07 message", one line per call,
// safe from any thread. Lines are formatted on the caller's thread and written
// by one background writer in call order, so packet pumps never wait on the
// terminal or a pipe.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

void Log(std::string_view message);

// Formatted on the stack: a line costs no allocation.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(fmt::appender(line), format, std::forward<Args>(args)...);
  Log(std::string_view(line.data(), line.size()));
}

// Waits until every line logged so far has been written.
void FlushLog();

// How many lines a second a per-packet log may write, given the second each
// asks in: the first `perSecond` of a second go out, the rest are counted,
// and the first line of a later second first reports how many were left out.
// No I/O and no clock, so it is tested with hand-made seconds.
class PacketLineGate {
 public:
  explicit PacketLineGate(uint32_t perSecond) : perSecond_(perSecond) {}
  struct Verdict {
    bool write = false;
    uint64_t leftOut = 0;  // to report before this line; 0: nothing to report
  };
  Verdict Admit(int64_t second);
  // The count not reported yet (at the end of a run).
  uint64_t TakeLeftOut();

 private:
  uint32_t perSecond_;
  int64_t second_ = INT64_MIN;
  uint32_t written_ = 0;
  uint64_t leftOut_ = 0;
};

// At most `perSecond` lines of LogPacket a second from here on, then one a
// second saying how many were left out (a log that goes to the journal); 0
// (the default): every one is written.
void SetPacketLineLimit(uint32_t perSecond);

// A line logged once per packet ("📥 Received 1420 bytes from UDP").
void LogPacket(std::string_view message);
template <typename... Args>
void LogPacketf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::format_to(fmt::appender(line), format, std::forward<Args>(args)...);
  LogPacket(std::string_view(line.data(), line.size()));
}

// While one is alive on a thread, lines logged there do not wake an idle
// writer; the wake-up they owe comes when the outermost one ends. The data
// path holds one over each batch, so that the wake-up's system call and the
// writer's turn on a CPU come after the packets have left, not between them.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// Peer-chosen text made safe for a terminal: C0 controls, DEL, C1 controls
// (U+0080..U+009F), the invisible and bidirectional format characters
// (U+200B..U+200F, U+2028..U+202E, U+2066..U+2069, U+FEFF) and every byte that
// is not part of well-formed UTF-8 are written as \xNN, one per byte; printable
// text, UTF-8 included, stays as it is.
std::string EscapeControl(std::string_view text);

// Test seam: while alive, every logged message (without the time prefix) is
// also recorded here, synchronously, in call order.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view line) const;
  size_t Count(std::string_view line) const;
  void Clear();

 private:
  friend void Log(std::string_view);
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace base
