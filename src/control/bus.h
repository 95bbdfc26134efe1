// The tunnel service on the system bus: the adaptor the privileged service
// exports (net.kivrovpn.Tarsel1.Tunnel at /net/kivrovpn/Tarsel1, as
// net.kivrovpn.Tarsel1.Tunnel.xml beside this file describes it) and the
// polkit check of its control calls. The adaptor only marshals and checks;
// every rule is TunnelService's.
//
// A control call, in order: the caller's share of pending checks (Busy
// beyond it, see pending_checks.h), its uid from the bus, polkit, then the
// service; the reply goes out when the service's job is done (a delayed
// reply), so the bus thread never waits. A caller that leaves the bus
// before polkit answered gets nothing done and no reply.
//
// Threads: the adaptor lives on the service's main thread with its bus
// connection; the service's listeners and finished jobs hand their results
// to it with queued calls, and the bus's and polkit's answers arrive there
// too.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

#include "base/error.h"
#include "control/pending_checks.h"
#include "service/tunnel_service.h"

namespace control {

inline constexpr const char* kBusName = "net.kivrovpn.Tarsel1";
inline constexpr const char* kObjectPath = "/net/kivrovpn/Tarsel1";
inline constexpr const char* kInterface = "net.kivrovpn.Tarsel1.Tunnel";
inline constexpr const char* kControlAction = "net.kivrovpn.Tarsel.control";

// The D-Bus error name for an error of the service: Invalid ->
// InvalidArgument, Busy -> Busy, Denied -> NotAuthorized, any other -> Failed.
QString ErrorName(const base::Error& error);

// What polkit said of one caller and action.
struct PolkitAnswer {
  bool authorized = false;
  bool challenge = false;  // it would be with authentication, which was not allowed
};

// The verdict on a control call, from polkit's answer or the failure to get
// one: only an authorized caller passes; every other case is Denied, with a
// text that says why, for the window to show.
[[nodiscard]] base::Status Verdict(const base::Result<PolkitAnswer>& answer);

// Asks whether `caller` may; `done` gets the verdict, on the calling
// thread's event loop. `interactive`: the caller lets polkit ask for a
// password. Returns what withdraws the question (the caller left); `done`
// still comes, and is then ignored.
using Cancel = std::function<void()>;
using Authorizer =
    std::function<Cancel(const QString& caller, bool interactive, std::function<void(base::Status verdict)> done)>;

// polkit's authority on `bus` (org.freedesktop.PolicyKit1), asked about the
// caller's bus name, never about this process; a withdrawn question is
// cancelled there (CancelCheckAuthorization), so that polkit answers it and
// the bus stops counting it as the service's.
Authorizer PolkitAuthorizer(QDBusConnection bus);

class Mailbox;

class TunnelAdaptor : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "net.kivrovpn.Tarsel1.Tunnel")

 public:
  TunnelAdaptor(std::shared_ptr<service::TunnelService> service, QDBusConnection bus, Authorizer authorize,
                QObject* parent = nullptr);
  ~TunnelAdaptor() override;

 public slots:
  void Connect(const QString& server_address, uint port, const QString& client_address);
  void Disconnect();
  void SetPanelKillSwitch(bool on, const QString& server_address);
  bool GetPanelKillSwitch();
  QString GetState(QString& client_address, qlonglong& since_unix, QString& error);
  qulonglong GetStats(qulonglong& bytes_received, qulonglong& connection);
  QStringList GetActivity();

 signals:
  void StateChanged(const QString& state, const QString& client_address, const QString& error);
  void Activity(const QString& line);

 private:
  // What a control call does once allowed; it calls `finish` once with the
  // outcome, on any thread.
  using Finish = std::function<void(base::Status)>;
  using Job = std::function<void(Finish finish)>;

  // Replies to the current call with `error`, its text capped.
  void Refuse(const base::Error& error);
  // Checks the caller, then runs `job` and replies with its outcome.
  void Control(Job job);
  void Ask(PendingChecks::Ticket ticket, const QDBusMessage& request, base::Result<uint> uid, Job job);
  void Answered(PendingChecks::Ticket ticket, const QDBusMessage& request, base::Status verdict, Job job);
  void Left(const QString& caller);
  // Stops watching `caller` once it has nothing pending.
  void Settle(const QString& caller);

  std::shared_ptr<service::TunnelService> service_;
  QDBusConnection bus_;
  Authorizer authorize_;
  std::shared_ptr<Mailbox> mailbox_;
  PendingChecks checks_;
  std::map<PendingChecks::Ticket, Cancel> cancels_;  // the questions polkit still has
  QDBusServiceWatcher leaving_;                      // callers with pending checks
};

}  // namespace control
