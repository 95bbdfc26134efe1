#include "base/log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

std::mutex captureMu;                 // guards capture
LogCapture* capture = nullptr;        // at most one capture at a time
std::atomic<bool> captureActive{false};

spdlog::logger& Logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // One worker keeps the order of lines; a full queue makes callers wait
    // rather than drop lines.
    spdlog::init_thread_pool(65536, 1);
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::async_logger>("kivro", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::off);
    std::atexit([] { spdlog::shutdown(); });
    return l;
  }();
  return *logger;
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
  Logger().info("{}", message);
}

void FlushLog() {
  // The async flush only queues a request; wait until the queue has drained.
  auto& logger = Logger();
  logger.flush();
  for (int i = 0; i < 2000 && spdlog::thread_pool()->queue_size() > 0; ++i) {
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
