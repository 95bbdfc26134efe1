#include "base/log.h"

#include <gtest/gtest.h>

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

TEST(EscapeControl, EscapesOnlyControlBytes) {
  EXPECT_EQ(EscapeControl("plain text é ✓"), "plain text é ✓");
  EXPECT_EQ(EscapeControl("\x1b[2Jgone\r\n\x7f"), "\\x1b[2Jgone\\x0d\\x0a\\x7f");
  EXPECT_EQ(EscapeControl(std::string("a\0b", 3)), "a\\x00b");
}

TEST(LogCapture, RecordsMessages) {
  LogCapture cap;
  Log("one");
  Logf("{} {}", "two", 2);
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"one", "two 2"}));
}

}  // namespace
}  // namespace base
