// Short texts for the dashboard's figures.
#pragma once

#include <cstdint>
#include <string>

namespace gui {

// "1023 B", "1.5 KB", "8.0 EB": binary units chosen by integer division, so a
// count just below a boundary reads "1024.0" of the smaller unit. Counts below
// 1024, zero and negative ones included, are printed as plain bytes.
std::string formatBytes(int64_t b);

}  // namespace gui
