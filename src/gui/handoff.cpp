#include "gui/handoff.h"

#include <QMetaObject>

namespace gui {

bool Handoff::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (target == nullptr) return false;
  return QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

void Handoff::Close() {
  std::lock_guard lock(mu);
  target = nullptr;
}

}  // namespace gui
