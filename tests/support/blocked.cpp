/*
 * Reads a thread's state from /proc and polls it through Eventually until the thread sleeps.
 */
#include "support/blocked.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/eventually.h"

namespace testsupport {

pid_t ThreadId() { return gettid(); }

bool EventuallyBlocked(pid_t tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return Eventually(
      [&] {
        // "tid (comm) S ...": the state follows the last ')'.
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A thread name may itself hold ')': in "7 (a) b) S" the last one is at index 7 and the
        // state at 9.
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
      },
      limit);
}

}  // namespace testsupport
