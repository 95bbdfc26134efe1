#include "control/off_bus.h"

#include <QDBusMessage>
#include <QTimer>

namespace control {

OffBusWatch::OffBusWatch(QDBusConnection bus, const QString& name, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), name_(name), owner_(name, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
  // libdbus reports a closed connection as this local signal; the bus
  // driver sends NameLost to the owner that lost a name, and everyone may
  // see the name's owner change.
  bus_.connect(QString(), "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local", "Disconnected", this,
               SLOT(Disconnected()));
  bus_.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameLost", this,
               SLOT(NameLost(QString)));
  connect(&owner_, &QDBusServiceWatcher::serviceOwnerChanged, this, &OffBusWatch::OwnerChanged);
  // And a look each second: a connection Qt has already given up on sends
  // nothing more.
  auto* look = new QTimer(this);
  connect(look, &QTimer::timeout, this, [this] {
    if (!bus_.isConnected()) Disconnected();
  });
  look->start(1000);
}

const QString& OffBusWatch::Confirm(int limitMs) {
  if (!why_.isEmpty()) return why_;
  QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner");
  ask << name_;
  const QDBusMessage owner = bus_.call(ask, QDBus::Block, limitMs);
  if (owner.type() != QDBusMessage::ReplyMessage) {
    Lose("the bus did not say who owns " + name_ + " (" + owner.errorName() + ")");
  } else if (owner.arguments().value(0).toString() != bus_.baseService()) {
    Lose("lost the name " + name_);
  }
  return why_;
}

void OffBusWatch::Disconnected() { Lose("the bus connection closed"); }

void OffBusWatch::NameLost(const QString& name) {
  if (name == name_) Lose("lost the name " + name_);
}

void OffBusWatch::OwnerChanged(const QString& name, const QString&, const QString& newOwner) {
  if (name == name_ && newOwner != bus_.baseService()) Lose("lost the name " + name_);
}

void OffBusWatch::Lose(const QString& why) {
  if (!why_.isEmpty()) return;
  why_ = why;
  emit lost(why);
}

}  // namespace control
