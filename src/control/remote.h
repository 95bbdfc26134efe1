// The tunnel in the privileged service, asked over the system bus: the same
// control::Tunnel the window uses for a tunnel in its own process. Control
// calls let polkit ask the person at the machine for a password where its
// rules want one.
#pragma once

#include <QDBusConnection>

#include "base/error.h"
#include "control/tunnel.h"

namespace control {

// Whether the service answers on `bus` (it owns net.kivrovpn.Tarsel1).
bool ServiceAnswers(const QDBusConnection& bus);

// The tunnel behind the service on `bus`. Signals reach the listeners on the
// thread that made it (its event loop); the read calls wait for the
// service's answer (a few milliseconds on a local bus) and may be called
// from any thread.
Tunnel RemoteTunnel(QDBusConnection bus);

}  // namespace control
