// Kernel offloads of the data path: super-packets on the TUN device and
// segmentation on the UDP socket. On wherever the kernel has them; the
// headless programs can turn them off before they open anything, to compare
// or to step around a kernel that gets them wrong.
#pragma once

namespace base {

void SetKernelOffloads(bool on);
bool KernelOffloads();

// The headless programs' switch: KIVRO_OFFLOADS=off in the environment turns
// them off. (The desktop program reads no configuration.)
void ApplyOffloadsFromEnvironment();

}  // namespace base
