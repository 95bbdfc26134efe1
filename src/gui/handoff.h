// The way back to the GUI thread for background tasks that may outlive the
// window that started them.
//
// A task keeps a shared_ptr to the Handoff, never a pointer to the window.
// Post queues the closure and posts an event to a child of the target while
// holding the lock; the window calls Close from its destructor, under the
// same lock, so a task either queues before the window starts dying (and the
// closure is dropped with the window) or sees the target gone and drops it
// itself.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace gui {

class Handoff {
 public:
  explicit Handoff(QObject* target);

  static std::shared_ptr<Handoff> For(QObject* target) { return std::make_shared<Handoff>(target); }

  // Queues fn for the target's thread without waiting; false when the target
  // has gone and fn was dropped. Safe from any thread.
  bool Post(std::function<void()> fn);

  // Called on the target's thread before it is destroyed.
  void Close();

 private:
  // Runs one queued closure per posted event. The closures pass through
  // pending under mu rather than inside Qt's event, so the hand-over between
  // threads is one ThreadSanitizer can see (Qt's own queue is not
  // instrumented).
  class Receiver;
  void RunNext();

  std::mutex mu;
  QObject* target;                            // guarded by mu; null once closed
  QObject* receiver;                          // child of target, on its thread
  std::deque<std::function<void()>> pending;  // guarded by mu
};

}  // namespace gui
