// Undo steps for a run of changes that stands whole or not at all: each
// change that succeeded arms its undo at once, so every early return takes
// back exactly what was done, newest first, and the failure paths are
// written once. The run keeps its changes by disarming at its end.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace base {

class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }

  // step runs if the scope is left armed. It runs in a destructor, so it
  // reports nothing: a failed undo has nobody left to tell.
  void Arm(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // The changes stay: nothing runs.
  void Disarm() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace base
