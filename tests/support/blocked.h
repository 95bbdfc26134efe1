// Whether another thread of this process has gone to sleep in the kernel,
// e.g. in a read that waits for data: tests that wake such a thread wait for
// this instead of sleeping for a guessed time.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace testsupport {

// The calling thread's kernel id.
pid_t ThreadId();

// True as soon as thread `tid` of this process is asleep in the kernel
// (state S in /proc), false when it is not within `limit`.
bool EventuallyBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
