#include "base/log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

std::mutex captureMu;                 // guards capture
LogCapture* capture = nullptr;        // at most one capture at a time
std::atomic<bool> captureActive{false};
std::atomic<uint64_t> linesLogged{0};   // handed to the writer
std::atomic<uint64_t> linesWritten{0};  // done by the writer

// Writes finished lines to standard error, gathering them while more are
// queued: under per-packet logging one write() carries many lines instead of
// one each, and a quiet log still shows each line at once.
class StderrBatchSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrBatchSink(spdlog::details::thread_pool* pool) : pool_(pool) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    pending_.append(line.data(), line.data() + line.size());
    if (pending_.size() >= kBatchBytes || pool_->queue_size() == 0) flush_();
    linesWritten.fetch_add(1, std::memory_order_release);
  }
  void flush_() override {
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t n = ::write(STDERR_FILENO, pending_.data() + done, pending_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nowhere to write: drop rather than spin
      done += static_cast<size_t>(n);
    }
    pending_.clear();
  }

 private:
  static constexpr size_t kBatchBytes = 64 * 1024;
  spdlog::details::thread_pool* pool_;  // outlives every call: its worker makes them
  std::string pending_;
};

struct Writer {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
};

Writer* writer = nullptr;
std::atomic<bool> exiting{false};  // set at exit: later lines are dropped

spdlog::logger& Logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Our own pool, outside spdlog's registry: its worker must never wait for
    // a registry lock that shutdown holds. One worker keeps the order of
    // lines; a full queue makes callers wait rather than drop lines.
    writer = new Writer;
    writer->pool = std::make_shared<spdlog::details::thread_pool>(65536, 1);
    auto sink = std::make_shared<StderrBatchSink>(writer->pool.get());
    writer->logger = std::make_shared<spdlog::async_logger>("kivro", sink, writer->pool,
                                                            spdlog::async_overflow_policy::block);
    writer->logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
    writer->logger->set_level(spdlog::level::info);
    // At exit the pool's destructor writes what is queued, then joins.
    std::atexit([] {
      exiting.store(true, std::memory_order_release);
      writer->logger.reset();
      writer->pool.reset();
    });
  });
  return *writer->logger;
}

}  // namespace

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
  if (exiting.load(std::memory_order_acquire)) return;
  auto& logger = Logger();
  linesLogged.fetch_add(1, std::memory_order_relaxed);
  logger.info("{}", message);
}

void FlushLog() {
  // The writer counts what it has written; wait (bounded) until it has
  // caught up with every line logged before this call.
  if (exiting.load(std::memory_order_acquire)) return;
  auto& logger = Logger();
  uint64_t target = linesLogged.load(std::memory_order_relaxed);
  for (int i = 0; i < 5000 && linesWritten.load(std::memory_order_acquire) < target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& sink : logger.sinks()) sink->flush();
}

std::string LogPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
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
