/*
 * Builds a Tunnel whose functions are D-Bus calls to the service. Control calls go out without
 * blocking and report through done when a pending-call watcher finishes; read calls block for up
 * to five seconds and fall back to a fixed value when no usable reply comes. Signals take their
 * own path: a SignalReceiver connected to the bus passes them to whichever listeners were set
 * last. The listen function owns that receiver, so signals are received while a copy of it exists.
 */
#include "control/remote.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QObject>
#include <mutex>

#include "control/bus.h"

namespace control {
namespace {

// A control call's answer as a status; the service's error text is the
// message the window shows.
base::Status ToStatus(const QDBusMessage& reply) {
  // Anything but an error counts as taken; the reply's arguments are not looked at.
  if (reply.type() != QDBusMessage::ErrorMessage) return {};
  const QString name = reply.errorName();
  const std::string text = reply.errorMessage().toStdString();
  const QString prefix = QString(kBusName) + ".Error.";
  // The three names with a kind of their own are tried before the bare prefix, which would match
  // them too. Other errors under the prefix keep the service's text, and errors from outside it,
  // such as a timeout reported by Qt, become Unreachable.
  if (name == prefix + "NotAuthorized") return std::unexpected(base::Error(text, base::ErrorKind::Denied));
  if (name == prefix + "InvalidArgument") return std::unexpected(base::Error(text, base::ErrorKind::Invalid));
  if (name == prefix + "Busy") return std::unexpected(base::Error(text, base::ErrorKind::Busy));
  if (name.startsWith(prefix)) return base::Fail(text);
  return base::Fail(base::Error("the tunnel service did not answer: " + text, base::ErrorKind::Unreachable));
}

QDBusMessage Call(const char* method) {
  return QDBusMessage::createMethodCall(kBusName, kObjectPath, kInterface, method);
}

service::TunnelState ParseState(const QString& name) {
  // Comparing against StateName keeps one table of names for both directions. A name that matches
  // none of the five states reads as idle.
  for (auto s : {service::TunnelState::kIdle, service::TunnelState::kConnecting, service::TunnelState::kConnected,
                 service::TunnelState::kDisconnecting, service::TunnelState::kFailed}) {
    if (name.toStdString() == service::StateName(s)) return s;
  }
  return service::TunnelState::kIdle;
}

}  // namespace

// Takes the service's signals on the thread that made it and hands them to
// the listeners of the moment.
class SignalReceiver : public QObject {
  Q_OBJECT

 public:
  void Set(service::StateListener onState, service::ActivityListener onActivity) {
    std::lock_guard lock(mu_);
    onState_ = std::move(onState);
    onActivity_ = std::move(onActivity);
  }

 public slots:
  void OnStateChanged(const QString& state, const QString& clientAddress, const QString& error) {
    // The listener is copied under the lock and called after it is released, so it may itself
    // replace the listeners without deadlocking on mu_. A listener being replaced on another
    // thread can therefore still get one last call.
    service::StateListener listener;
    {
      std::lock_guard lock(mu_);
      listener = onState_;
    }
    if (!listener) return;
    // The signal carries only three values, so sinceUnix and connection are 0 here whatever the
    // tunnel's real figures are; the start time has to be read through state.
    service::StateView view{.state = ParseState(state),
                            .clientAddress = clientAddress.toStdString(),
                            .sinceUnix = 0,
                            .error = error.toStdString(),
                            .connection = 0};
    listener(view);
  }
  void OnActivity(const QString& line) {
    service::ActivityListener listener;
    {
      std::lock_guard lock(mu_);
      listener = onActivity_;
    }
    if (listener) listener(line.toStdString());
  }

 private:
  std::mutex mu_;  // guards the listeners
  service::StateListener onState_;
  service::ActivityListener onActivity_;
};

bool ServiceAnswers(const QDBusConnection& bus) {
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  // This asks the bus daemon who owns the name and does not call the service itself. A failed
  // query counts as not there.
  QDBusReply<bool> owned = bus.interface()->isServiceRegistered(kBusName);
  return owned.isValid() && owned.value();
}

Tunnel RemoteTunnel(QDBusConnection bus) {
  // The last reference may go on any thread, but a QObject must be destroyed on its own.
  // deleteLater hands the deletion to the event loop of the thread that made the receiver.
  auto receiver = std::shared_ptr<SignalReceiver>(new SignalReceiver, [](SignalReceiver* r) { r->deleteLater(); });
  // Slots are matched by these strings at run time, so a change to a slot's parameters in
  // SignalReceiver must be repeated here; the compiler will not notice a mismatch.
  bus.connect(kBusName, kObjectPath, kInterface, "StateChanged", receiver.get(),
              SLOT(OnStateChanged(QString, QString, QString)));
  bus.connect(kBusName, kObjectPath, kInterface, "Activity", receiver.get(), SLOT(OnActivity(QString)));

  // A control call: polkit may ask for a password, which takes a person's time.
  auto control = [bus](QDBusMessage call, Done done) mutable {
    call.setInteractiveAuthorizationAllowed(true);
    // The limit is 5 * 60 * 1000 = 300000 ms, five minutes. When it passes, Qt delivers an error
    // reply, so done is still called, with Unreachable.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5 * 60 * 1000));
    // The watcher lives on the thread that made the call, so done runs there and needs that
    // thread's event loop.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                       // The watcher is emitting the signal at this point, so it cannot be deleted
                       // outright; it also stays valid for the reply read next.
                       w->deleteLater();
                       done(ToStatus(w->reply()));
                     });
  };
  return Tunnel{
      .connect =
          [control](const service::ConnectRequest& request, Done done) mutable {
            QDBusMessage call = Call("Connect");
            // Arguments go by position and type: string, unsigned 32-bit, string. The uint cast
            // fixes the middle one whatever type port has.
            call << QString::fromStdString(request.serverAddress) << uint(request.port)
                 << QString::fromStdString(request.clientAddress);
            control(call, std::move(done));
          },
      .disconnect = [control](Done done) mutable { control(Call("Disconnect"), std::move(done)); },
      .setPanelKillSwitch =
          [control](bool on, const std::string& serverAddress, Done done) mutable {
            QDBusMessage call = Call("SetPanelKillSwitch");
            call << on << QString::fromStdString(serverAddress);
            control(call, std::move(done));
          },
      .state =
          [bus] {
            const QDBusMessage reply = bus.call(Call("GetState"), QDBus::Block, 5000);
            service::StateView view;
            // The count is checked before any at() call, which must not be given an index past the
            // end. An error, a timeout or a reply of another shape shows as a failed tunnel, not
            // an idle one.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 4) {
              view.state = service::TunnelState::kFailed;
              view.error = "the tunnel service did not answer";
              return view;
            }
            view.state = ParseState(reply.arguments().at(0).toString());
            view.clientAddress = reply.arguments().at(1).toString().toStdString();
            view.sinceUnix = reply.arguments().at(2).toLongLong();
            view.error = reply.arguments().at(3).toString().toStdString();
            return view;
          },
      .stats =
          [bus] {
            const QDBusMessage reply = bus.call(Call("GetStats"), QDBus::Block, 5000);
            Stats stats;
            // Without a three-value reply the counters and the connection number all stay 0.
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 3) {
              stats.sent = static_cast<int64_t>(reply.arguments().at(0).toULongLong());
              stats.received = static_cast<int64_t>(reply.arguments().at(1).toULongLong());
              stats.connection = reply.arguments().at(2).toULongLong();
            }
            return stats;
          },
      .activity =
          [bus] {
            QDBusReply<QStringList> reply = bus.call(Call("GetActivity"), QDBus::Block, 5000);
            std::vector<std::string> lines;
            if (reply.isValid()) {
              for (const auto& line : reply.value()) lines.push_back(line.toStdString());
            }
            return lines;
          },
      .panelKillSwitch =
          [bus] {
            QDBusReply<bool> reply = bus.call(Call("GetPanelKillSwitch"), QDBus::Block, 5000);
            // No answer reads as off, the same as a real false.
            return reply.isValid() && reply.value();
          },
      .listen = [receiver](
                    service::StateListener onState,
                    service::ActivityListener onActivity) { receiver->Set(std::move(onState), std::move(onActivity)); },
  };
}

}  // namespace control

#include "remote.moc"
