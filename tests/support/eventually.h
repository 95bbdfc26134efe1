// A bounded wait for a condition another thread makes true.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// True as soon as `condition` holds, false when it still does not after
// `limit`; polls every 2 ms.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
