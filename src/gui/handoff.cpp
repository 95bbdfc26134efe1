#include "gui/handoff.h"

#include <QCoreApplication>
#include <QEvent>

namespace gui {

// A child of the target: events for it go when the target goes.
class Handoff::Receiver : public QObject {
 public:
  Receiver(Handoff* owner, QObject* parent) : QObject(parent), owner_(owner) {}

 protected:
  // Qt calls this for the custom events Post sends; the event itself carries
  // nothing.
  void customEvent(QEvent*) override { owner_->RunNext(); }

 private:
  Handoff* owner_;
};

Handoff::Handoff(QObject* target) : target(target), receiver(new Receiver(this, target)) {}

bool Handoff::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (target == nullptr) return false;
  pending.push_back(std::move(fn));
  QCoreApplication::postEvent(receiver, new QEvent(QEvent::User));
  return true;
}

void Handoff::RunNext() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    if (target == nullptr || pending.empty()) return;
    fn = std::move(pending.front());
    pending.pop_front();
  }
  fn();
}

void Handoff::Close() {
  std::lock_guard lock(mu);
  target = nullptr;
  pending.clear();
}

}  // namespace gui
