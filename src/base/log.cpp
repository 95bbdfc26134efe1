#include "base/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace base {
namespace {

thread_local int batchDepth = 0;     // LogBatch scopes open on this thread
thread_local bool wakeOwed = false;  // a line was appended to an idle writer's buffer meanwhile

std::mutex captureMu;           // guards capture
LogCapture* capture = nullptr;  // at most one capture at a time
std::atomic<bool> captureActive{false};

// Each line is put together on the caller's thread straight in a buffer:
// the date and time of its second (made once a second), the message, a line
// feed. One writer thread swaps the buffer out and writes it with one
// write(), and the order of lines is the order of the appends. A log that has
// been quiet for a second shows its next line at once: the caller wakes the
// writer. After that the writer looks for new lines every kGather on its own
// for as long as they keep coming, so traffic never wakes it: a per-packet
// line costs a copy, not an allocation, a wake-up and a system call, and the
// writer's turn on a CPU never falls between a packet and its answer.
class BufferedStderr {
 public:
  BufferedStderr() : writer_([this] { Run(); }) {}
  ~BufferedStderr() { Stop(); }

  void Append(std::string_view message) {
    std::unique_lock lock(mu_);
    // A writer that cannot keep up makes callers wait rather than lose lines.
    drained_.wait(lock, [&] { return pending_.size() < kMaxPending || stopped_; });
    // Taken under the lock and after any wait, so times never go back from
    // one line to the next. Only the second is printed: the coarse clock
    // (cheaper to read, a tick behind at most) is enough.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::time_t second = now.tv_sec;
    if (stopped_) {
      std::string line;
      AppendLineLocked(line, second, message);
      WriteAll(line);
      return;
    }
    AppendLineLocked(pending_, second, message);
    ++appended_;
    if (writerIdle_) {
      if (batchDepth > 0) {
        wakeOwed = true;
      } else {
        writerIdle_ = false;
        wake_.notify_one();
      }
    } else if (pending_.size() >= kWriteAt && !flushWanted_) {
      // A fast stream is written in pieces of this size, not a whole gather
      // period at once: the two buffers stay small.
      flushWanted_ = true;
      wake_.notify_one();
    }
  }

  // Waits (bounded) until every line appended so far has been written.
  void WaitWritten() {
    std::unique_lock lock(mu_);
    uint64_t target = appended_;
    if (!pending_.empty()) {  // held back by a LogBatch, or waiting for the next look
      writerIdle_ = false;
      flushWanted_ = true;
      wake_.notify_one();
    }
    drained_.wait_for(lock, std::chrono::seconds(5), [&] { return written_ >= target || stopped_; });
  }

  // Wakes the writer if it is idle with lines waiting.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      if (!writerIdle_ || pending_.empty()) return;
      writerIdle_ = false;
    }
    wake_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

 private:
  static constexpr size_t kMaxPending = 4 << 20;
  // How often a writer that has lines coming looks for more, and how long
  // without any line before it waits to be woken instead.
  static constexpr auto kGather = std::chrono::milliseconds(20);
  static constexpr auto kQuiet = std::chrono::seconds(1);
  static constexpr size_t kWriteAt = 64 << 10;

  // "2026/12/15 09:05:07 message\n" onto out.
  void AppendLineLocked(std::string& out, std::time_t second, std::string_view message) {
    if (second != prefixSecond_) {
      std::tm local{};
      localtime_r(&second, &local);
      prefix_.clear();
      fmt::format_to(std::back_inserter(prefix_), "{}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
      prefixSecond_ = second;
    }
    out.append(prefix_.data(), prefix_.size());
    out.append(message);
    out.push_back('\n');
  }

  void Run() {
    pthread_setname_np(pthread_self(), "kivro-log");
    std::string writing;
    std::unique_lock lock(mu_);
    auto lastWrite = std::chrono::steady_clock::now() - kQuiet;
    for (;;) {
      if (pending_.empty() && !stopping_ && std::chrono::steady_clock::now() - lastWrite >= kQuiet) {
        // Quiet: the next line wakes the writer.
        writerIdle_ = true;
        wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        writerIdle_ = false;
      } else if (!stopping_ && !flushWanted_) {
        // Lines are coming: take what gathers, woken only by a flush or a
        // full piece.
        wake_.wait_for(lock, kGather, [&] { return stopping_ || flushWanted_; });
        if (pending_.empty() && !stopping_) continue;
      }
      flushWanted_ = false;
      if (stopping_) {
        // The last batch is written under the lock; from then on callers
        // write their own lines, so exit never waits on a busy logger.
        WriteAll(pending_);
        pending_.clear();
        written_ = appended_;
        break;
      }
      writing.swap(pending_);
      uint64_t upTo = appended_;
      lock.unlock();
      WriteAll(writing);
      writing.clear();
      lastWrite = std::chrono::steady_clock::now();
      lock.lock();
      written_ = upTo;
      drained_.notify_all();
    }
    stopped_ = true;
    drained_.notify_all();
  }

  static void WriteAll(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: drop rather than spin
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;               // pending_ became non-empty, or stopping_
  std::condition_variable drained_;            // written_ moved, or room in pending_
  std::string pending_;                        // guarded by mu_
  uint64_t appended_ = 0;                      // guarded by mu_
  uint64_t written_ = 0;                       // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  bool flushWanted_ = false;                   // guarded by mu_: WaitWritten asks for a write now
  bool writerIdle_ = false;                    // guarded by mu_: the writer waits on wake_
  bool stopped_ = false;                       // guarded by mu_: later lines are written directly
  std::time_t prefixSecond_ = -1;              // guarded by mu_: the second prefix_ shows
  fmt::basic_memory_buffer<char, 32> prefix_;  // guarded by mu_
  std::thread writer_;
};

BufferedStderr& TheWriter() {
  // Never destroyed: threads may still log while the process exits. At exit
  // the writer thread writes what is buffered and stops; lines after that
  // are written directly.
  static BufferedStderr* writer = [] {
    auto* w = new BufferedStderr;
    std::atexit([] { TheWriter().Stop(); });
    return w;
  }();
  return *writer;
}

}  // namespace

LogBatch::LogBatch() { ++batchDepth; }

LogBatch::~LogBatch() {
  if (--batchDepth == 0 && wakeOwed) {
    wakeOwed = false;
    TheWriter().Wake();
  }
}

void Log(std::string_view message) {
  // A message that already ends its line keeps one line feed, not two.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (captureActive.load(std::memory_order_acquire)) {
    std::lock_guard lock(captureMu);
    if (capture != nullptr) {
      std::lock_guard inner(capture->mu_);
      capture->lines_.emplace_back(message);
    }
  }
  TheWriter().Append(message);
}

namespace {

// The per-packet lines' limit; the gate is used only while one is set.
std::atomic<uint32_t> packetLimit{0};
std::mutex gateMu;  // guards gate
std::optional<PacketLineGate> gate;

void ReportLeftOut(uint64_t leftOut) {
  if (leftOut > 0) Logf("⚠️ {} per-packet log lines left out in the last second", leftOut);
}

}  // namespace

PacketLineGate::Verdict PacketLineGate::Admit(int64_t second) {
  Verdict verdict;
  if (second != second_) {
    verdict.leftOut = std::exchange(leftOut_, 0);
    second_ = second;
    written_ = 0;
  }
  if (written_ < perSecond_) {
    ++written_;
    verdict.write = true;
  } else {
    ++leftOut_;
  }
  return verdict;
}

uint64_t PacketLineGate::TakeLeftOut() { return std::exchange(leftOut_, 0); }

void SetPacketLineLimit(uint32_t perSecond) {
  std::lock_guard lock(gateMu);
  if (gate) ReportLeftOut(gate->TakeLeftOut());
  gate.reset();
  if (perSecond > 0) gate.emplace(perSecond);
  packetLimit.store(perSecond, std::memory_order_relaxed);
}

void LogPacket(std::string_view message) {
  if (packetLimit.load(std::memory_order_relaxed) == 0) {
    Log(message);
    return;
  }
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  PacketLineGate::Verdict verdict;
  {
    std::lock_guard lock(gateMu);
    if (!gate) {
      verdict.write = true;
    } else {
      verdict = gate->Admit(second);
    }
  }
  ReportLeftOut(verdict.leftOut);
  if (verdict.write) Log(message);
}

void FlushLog() {
  {
    std::lock_guard lock(gateMu);
    if (gate) ReportLeftOut(gate->TakeLeftOut());
  }
  TheWriter().WaitWritten();
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 when it is
// not one (stray continuation byte, truncated, overlong, surrogate, beyond
// U+10FFFF). The code point goes to *cp.
size_t Utf8Sequence(std::string_view text, char32_t* cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t len;
  char32_t value;
  char32_t min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, value = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, value = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// C0, DEL and C1: the code points a terminal acts on instead of showing.
// Zero-width and bidirectional format characters too: invisible, they can
// hide text or make a line read in another order than it was written.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](std::string_view bytes) {
    for (char c : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  };
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = Utf8Sequence(text, &cp);
    if (len == 0) {
      // Not UTF-8: a terminal might read the byte as a C1 control or as the
      // start of a sequence that swallows what follows.
      escape(text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    if (IsControl(cp)) {
      escape(text.substr(0, len));
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

LogCapture::LogCapture() {
  std::lock_guard lock(captureMu);
  capture = this;
  captureActive.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captureMu);
  if (capture == this) {
    capture = nullptr;
    captureActive.store(false, std::memory_order_release);
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view line) const { return Count(line) > 0; }

size_t LogCapture::Count(std::string_view line) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace base
