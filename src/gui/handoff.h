// The way back to the GUI thread for background tasks that may outlive the
// window that started them.
//
// A task keeps a shared_ptr to the Handoff, never a pointer to the window.
// Post queues the closure on the target's thread with
// QMetaObject::invokeMethod(target, fn, Qt::QueuedConnection) while holding
// the lock; the window calls Close from its destructor, under the same lock,
// so a task either queues before the window starts dying (and Qt drops the
// queued call with the window) or sees the target gone and drops it itself.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace gui {

class Handoff {
 public:
  explicit Handoff(QObject* target) : target(target) {}

  static std::shared_ptr<Handoff> For(QObject* target) { return std::make_shared<Handoff>(target); }

  // Queues fn for the target's thread without waiting; false when the target
  // has gone and fn was dropped. Safe from any thread.
  bool Post(std::function<void()> fn);

  // Called on the target's thread before it is destroyed.
  void Close();

 private:
  std::mutex mu;
  QObject* target;  // guarded by mu; null once closed
};

}  // namespace gui
