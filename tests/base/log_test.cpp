#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace base {
namespace {

TEST(Log, WritesWholeLinesToStandardErrorInOrder) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("worker {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  Log("ends its own line\n");
  FlushLog();
  std::string err = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (worker (\d) line (\d+)|ends its own line))");
  std::istringstream in(err);
  std::string l;
  int count = 0;
  int last[4] = {-1, -1, -1, -1};
  while (std::getline(in, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    if (m[2].matched) {
      int t = std::stoi(m[2]), i = std::stoi(m[3]);
      EXPECT_EQ(i, last[t] + 1) << "lines of one thread keep their order";
      last[t] = i;
    }
    ++count;
  }
  EXPECT_EQ(count, 801);
}

TEST(Log, LinesHeldByABatchAreWrittenWhenItEndsOrOnFlush) {
  testing::internal::CaptureStderr();
  {
    LogBatch outer;
    Log("held one");
    {
      LogBatch inner;
      Log("held two");
    }
    FlushLog();  // wakes the writer itself: no wait for the batch
  }
  {
    LogBatch batch;
    Log("held three");
  }
  FlushLog();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("held one\n"), std::string::npos) << err;
  EXPECT_LT(err.find("held two"), err.find("held three")) << err;
  EXPECT_NE(err.find("held three\n"), std::string::npos) << err;
}

// Nobody flushes: a line after a quiet spell and the end of a stream of
// batches both reach standard error on their own.
TEST(Log, LinesArriveWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  FlushLog();
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  std::string got;
  auto arrives = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return got.find(text) != std::string::npos;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // quiet
  Log("after a quiet spell");
  const bool quietArrived = arrives("after a quiet spell\n");
  for (int i = 0; i < 50; ++i) {
    LogBatch batch;
    Logf("stream {}", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool streamArrived = arrives("stream 49\n");
  FlushLog();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(quietArrived) << got;
  EXPECT_TRUE(streamArrived) << got;
}

TEST(EscapeControl, EscapesControlsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Printable text, UTF-8 of every length included, is kept.
      {"plain text é ✓ 𝄞 \xc2\xa0\xef\xbf\xbd", "plain text é ✓ 𝄞 \xc2\xa0\xef\xbf\xbd"},
      {"", ""},
      // C0 and DEL.
      {"\x1b[2Jgone\r\n\x7f", "\\x1b[2Jgone\\x0d\\x0a\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      // C1 as raw bytes (CSI 0x9b, OSC 0x9d): not UTF-8 either.
      {"\x9b"
       "2J\x9d"
       "0;t\x07",
       "\\x9b2J\\x9d0;t\\x07"},
      {"\x80\x9f", "\\x80\\x9f"},
      // C1 encoded in UTF-8: U+0080, U+009B, U+009F; U+00A0 is the first kept.
      {"\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0", "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f|\xc2\xa0"},
      // Invisible and bidirectional format characters, at both ends of each
      // range, and their neighbours, which are kept: U+200A, U+2010, U+2027,
      // U+202F, U+2065, U+206A, U+FEFE.
      {"\xe2\x80\x8b|\xe2\x80\x8f|\xe2\x80\x8a\xe2\x80\x90",
       "\\xe2\\x80\\x8b|\\xe2\\x80\\x8f|\xe2\x80\x8a\xe2\x80\x90"},
      {"\xe2\x80\xa8|\xe2\x80\xae|\xe2\x80\xa7\xe2\x80\xaf",
       "\\xe2\\x80\\xa8|\\xe2\\x80\\xae|\xe2\x80\xa7\xe2\x80\xaf"},
      {"\xe2\x81\xa6|\xe2\x81\xa9|\xe2\x81\xa5\xe2\x81\xaa",
       "\\xe2\\x81\\xa6|\\xe2\\x81\\xa9|\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xef\xbb\xbf|\xef\xbb\xbe", "\\xef\\xbb\\xbf|\xef\xbb\xbe"},
      // A right-to-left override cannot make "txt.exe" read as "exe.txt".
      {"user\xe2\x80\xaetxt.exe", "user\\xe2\\x80\\xaetxt.exe"},
      // Not UTF-8: stray continuation, Latin-1, truncated sequences, overlong
      // forms, a surrogate, beyond U+10FFFF, bytes that never occur.
      {"caf\xe9!", "caf\\xe9!"},
      {"\xa9x", "\\xa9x"},
      {"\xe2\x9c", "\\xe2\\x9c"},
      {"\xe2\x9c"
       "a",
       "\\xe2\\x9ca"},
      {"\xc0\x9b", "\\xc0\\x9b"},
      {"\xe0\x82\x9b", "\\xe0\\x82\\x9b"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
      // A broken sequence does not swallow the valid one after it.
      {"\xe2\xe2\x9c\x93", "\\xe2\xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(LogCapture, RecordsMessages) {
  LogCapture cap;
  Log("one");
  Logf("{} {}", "two", 2);
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"one", "two 2"}));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// At most the limit a second; the first line of a later second reports how
// many were left out, once, however many seconds passed in between.
TEST(PacketLineGate, TheLimitASecondThenHowManyWereLeftOut) {
  PacketLineGate gate(3);
  struct Step {
    int64_t second;
    bool write;
    uint64_t leftOut;
  };
  const Step steps[] = {
      {100, true, 0}, {100, true, 0}, {100, true, 0},  {100, false, 0}, {100, false, 0}, {101, true, 2},
      {101, true, 0}, {101, true, 0}, {101, false, 0}, {105, true, 1},  {105, true, 0},  {106, true, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(++n);
    const auto verdict = gate.Admit(step.second);
    EXPECT_EQ(verdict.write, step.write);
    EXPECT_EQ(verdict.leftOut, step.leftOut);
  }
  EXPECT_EQ(gate.TakeLeftOut(), 0u);
  for (int i = 0; i < 5; ++i) (void)gate.Admit(107);
  EXPECT_EQ(gate.TakeLeftOut(), 2u);
}

// Without a limit every per-packet line is written; with one, a burst keeps
// to it, and what was left out is said before the log is flushed.
TEST(LogPacket, WritesEveryLineUnlessLimited) {
  LogCapture captured;
  for (int i = 0; i < 50; ++i) LogPacketf("📥 Received {} bytes from UDP", i);
  EXPECT_EQ(captured.Lines().size(), 50u);
  captured.Clear();

  SetPacketLineLimit(20);
  for (int i = 0; i < 50; ++i) LogPacketf("📥 Received {} bytes from UDP", i);
  FlushLog();
  SetPacketLineLimit(0);
  const auto lines = captured.Lines();
  size_t packets = 0, reports = 0, leftOut = 0;
  for (const auto& line : lines) {
    if (line.starts_with("📥 Received")) ++packets;
    if (line.starts_with("⚠️ ") && line.ends_with(" per-packet log lines left out in the last second")) {
      ++reports;
      leftOut += std::stoul(line.substr(std::string("⚠️ ").size()));
    }
  }
  // A second may turn during the burst: at most two seconds' worth.
  EXPECT_GE(packets, 20u);
  EXPECT_LE(packets, 40u);
  EXPECT_EQ(packets + leftOut, 50u) << "every line written or counted";
  EXPECT_GE(reports, 1u);
}

}  // namespace
}  // namespace base
