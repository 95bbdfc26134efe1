/*
 * Fills a span by calling getrandom until no byte is missing.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

Status FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    // A short read only moves done forward; the next call asks for the rest.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace base
