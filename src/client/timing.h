// A client's timers and retry limits, with the product's values; tests
// shorten them.
#pragma once

#include <chrono>

namespace client {

struct Timing {
  std::chrono::milliseconds handshakeWait{3000};
  std::chrono::milliseconds sendRetryPause{1000};
  int maxRetries = 5;
  std::chrono::milliseconds receiveDeadline{1000};
  std::chrono::milliseconds keepaliveInterval{25000};
  // A pump whose read or write keeps failing pauses before the next try: not
  // after the first failure, then failurePause, doubling up to maxFailurePause.
  std::chrono::milliseconds failurePause{100};
  std::chrono::milliseconds maxFailurePause{1000};
  // Data sent and nothing that opens received for this long: the handshake
  // runs again over the same socket.
  std::chrono::milliseconds rehandshakeAfter{15000};
  // Pause after a failed re-handshake; it doubles with each further failure
  // up to the maximum.
  std::chrono::milliseconds rehandshakeBackoff{15000};
  std::chrono::milliseconds rehandshakeBackoffMax{60000};
};

// The pause after the n-th failed re-handshake in a row (n >= 1).
std::chrono::milliseconds RehandshakeBackoff(const Timing& timing, int failures);

}  // namespace client
