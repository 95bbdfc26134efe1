// SIGINT and SIGTERM for programs that run until told to stop.
#pragma once

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before starting
// any thread: threads inherit the mask, so WaitForStopSignal is the one
// place that receives them.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM and returns which arrived.
int WaitForStopSignal();

}  // namespace base
