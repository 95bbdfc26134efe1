// Whether the service is still on the system bus. Off it, no window can
// reach the service, and systemd stops a Type=dbus unit whose name is gone:
// a stop nobody asked for, which must not open the host.
#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

namespace control {

// Tells when this process is off the bus: its connection closed (the bus
// daemon went away or dropped it) or `name` is no longer its own. Once off,
// it stays off. Lives on the connection's thread.
class OffBusWatch : public QObject {
  Q_OBJECT

 public:
  OffBusWatch(QDBusConnection bus, const QString& name, QObject* parent = nullptr);
  // Why the process is off the bus; empty while it is on it.
  const QString& off() const { return why_; }
  // The same, after asking the bus now who owns the name, for a decision
  // that cannot wait for the signals to arrive (a stop that came with the
  // loss). Waits up to `limitMs`; no answer counts as off.
  const QString& Confirm(int limitMs);

 signals:
  void lost(const QString& why);

 private slots:
  void Disconnected();
  void NameLost(const QString& name);
  void OwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

 private:
  void Lose(const QString& why);

  QDBusConnection bus_;
  QString name_, why_;
  QDBusServiceWatcher owner_;
};

}  // namespace control
