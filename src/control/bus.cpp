#include "control/bus.h"

#include <fmt/format.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <QPointer>
#include <atomic>
#include <mutex>

namespace control {
namespace {

// How long polkit may take: with a password to type, as long as a person
// needs; without, as long as a busy authority does.
constexpr int kInteractiveLimitMs = 5 * 60 * 1000;
constexpr int kQuietLimitMs = 25 * 1000;
// The bus answers who owns a name at once.
constexpr int kLookupLimitMs = 5 * 1000;

QString ToQ(const std::string& s) { return QString::fromStdString(s); }

// No error reply is longer than this: a reply over the bus's message limit
// costs the service its connection, not the caller.
constexpr qsizetype kErrorTextLimit = 512;

QString ReplyText(const base::Error& error) {
  QString text = ToQ(error.message());
  if (text.size() > kErrorTextLimit) text = text.left(kErrorTextLimit - 3) + "...";
  return text;
}

// An address argument longer than any address can be is refused before it
// is copied or read (UTF-16 units: never fewer than the UTF-8 bytes' count
// allows for an address that fits).
bool TooLong(const QString& address) { return address.size() > qsizetype(service::kMaxAddressBytes); }

base::Error TooLongError(std::string_view what) {
  return base::Error(fmt::format("{} is longer than {} bytes", what, service::kMaxAddressBytes),
                     base::ErrorKind::Invalid);
}

// The subject polkit asks about: ("system-bus-name", {"name": <caller>}).
QDBusArgument Subject(const QString& caller) {
  QDBusArgument arg;
  arg.beginStructure();
  arg << QString("system-bus-name");
  arg.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
  arg.beginMapEntry();
  arg << QString("name") << QDBusVariant(caller);
  arg.endMapEntry();
  arg.endMap();
  arg.endStructure();
  return arg;
}

QDBusArgument NoDetails() {
  QDBusArgument arg;
  arg.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
  arg.endMap();
  return arg;
}

// (bba{ss}): authorized, challenge, details.
base::Result<PolkitAnswer> ReadAnswer(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ErrorMessage) {
    return base::Fail(fmt::format("{}: {}", reply.errorName().toStdString(), reply.errorMessage().toStdString()));
  }
  if (reply.arguments().size() != 1 || !reply.arguments().at(0).canConvert<QDBusArgument>()) {
    return base::Fail("the authority's answer is not (bba{ss})");
  }
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
  PolkitAnswer answer;
  arg.beginStructure();
  arg >> answer.authorized >> answer.challenge;
  arg.endStructure();
  return answer;
}

}  // namespace

QString ErrorName(const base::Error& error) {
  const QString prefix = QString(kBusName) + ".Error.";
  if (error.Is(base::ErrorKind::Denied)) return prefix + "NotAuthorized";
  if (error.Is(base::ErrorKind::Invalid)) return prefix + "InvalidArgument";
  if (error.Is(base::ErrorKind::Busy)) return prefix + "Busy";
  return prefix + "Failed";
}

base::Status Verdict(const base::Result<PolkitAnswer>& answer) {
  auto denied = [](std::string why) {
    return std::unexpected(base::Error("not authorized to control the tunnel: " + why, base::ErrorKind::Denied));
  };
  // No answer is no permission.
  if (!answer) return denied("the authorization could not be checked (" + answer.error().message() + ")");
  if (answer->authorized) return {};
  if (answer->challenge) return denied("authentication is required and could not be asked for");
  return denied("polkit refused the action net.kivrovpn.Tarsel.control for this user");
}

Authorizer PolkitAuthorizer(QDBusConnection bus) {
  auto authority = [](const char* method) {
    return QDBusMessage::createMethodCall("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                          "org.freedesktop.PolicyKit1.Authority", method);
  };
  return [bus, authority](const QString& caller, bool interactive, std::function<void(base::Status)> done) mutable {
    // polkit knows a question by this id among the service's own.
    static std::atomic<uint64_t> asked = 0;
    const QString id = QString("kivrovpn-%1").arg(++asked);
    QDBusMessage call = authority("CheckAuthorization");
    constexpr uint kAllowUserInteraction = 1;
    call << QVariant::fromValue(Subject(caller)) << QString(kControlAction) << QVariant::fromValue(NoDetails())
         << uint(interactive ? kAllowUserInteraction : 0) << id;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, interactive ? kInteractiveLimitMs : kQuietLimitMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                       w->deleteLater();
                       done(Verdict(ReadAnswer(w->reply())));
                     });
    return [bus, authority, id]() mutable {
      QDBusMessage cancel = authority("CancelCheckAuthorization");
      cancel << id;
      bus.send(cancel);  // sent as a call that wants no reply
    };
  };
}

// Hands work from other threads to the adaptor's thread while the adaptor
// lives; after Close, work is dropped.
class Mailbox {
 public:
  explicit Mailbox(QObject* target) : target_(target) {}
  void Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    // Under the lock: the target cannot go while the call is queued; Qt
    // drops what is queued for an object that goes later.
    if (target_ != nullptr) QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
  }
  void Close() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

 private:
  std::mutex mu_;  // guards target_
  QObject* target_;
};

TunnelAdaptor::TunnelAdaptor(std::shared_ptr<service::TunnelService> service, QDBusConnection bus, Authorizer authorize,
                             QObject* parent)
    : QObject(parent),
      service_(std::move(service)),
      bus_(std::move(bus)),
      authorize_(std::move(authorize)),
      mailbox_(std::make_shared<Mailbox>(this)),
      leaving_(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration) {
  connect(&leaving_, &QDBusServiceWatcher::serviceUnregistered, this, &TunnelAdaptor::Left);
  // The service's changes come from its worker: signals go out from here.
  service_->SetListeners(
      [mailbox = mailbox_, this](const service::StateView& state) {
        mailbox->Post([this, state] {
          emit StateChanged(ToQ(std::string(service::StateName(state.state))), ToQ(state.clientAddress),
                            ToQ(state.error));
        });
      },
      [mailbox = mailbox_, this](const std::string& line) {
        mailbox->Post([this, line = ToQ(line)] { emit Activity(line); });
      });
}

TunnelAdaptor::~TunnelAdaptor() {
  service_->SetListeners({}, {});
  mailbox_->Close();
}

void TunnelAdaptor::Control(Job job) {
  const QDBusMessage request = message();
  const QString caller = request.service();
  auto ticket = checks_.Open(caller.toStdString());
  if (!ticket) return Refuse(ticket.error());
  setDelayedReply(true);
  // Watched before the bus is asked about it: a caller gone by then makes
  // the question fail, one that goes later is seen leaving.
  if (checks_.OfName(caller.toStdString()) == 1) leaving_.addWatchedService(caller);
  QDBusMessage lookup = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "GetConnectionUnixUser");
  lookup << caller;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(lookup, kLookupLimitMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, ticket = *ticket, request, job = std::move(job)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
              return Ask(ticket, request,
                         base::Fail(fmt::format("the bus could not say who is calling ({})",
                                                reply.error().name().toStdString())),
                         job);
            }
            Ask(ticket, request, reply.value(), job);
          });
}

void TunnelAdaptor::Ask(PendingChecks::Ticket ticket, const QDBusMessage& request, base::Result<uint> uid, Job job) {
  const QString caller = request.service();
  auto send = [this, &request](const base::Error& error) {
    bus_.send(request.createErrorReply(ErrorName(error), ReplyText(error)));
  };
  if (!uid) {
    const bool there = checks_.Close(ticket);
    Settle(caller);
    if (there)
      send(base::Error("not authorized to control the tunnel: " + uid.error().message(), base::ErrorKind::Denied));
    return;
  }
  if (auto admitted = checks_.Check(ticket, *uid); !admitted) {
    Settle(caller);
    // Busy is said at once, without asking polkit; a caller that left gets
    // nothing.
    if (admitted.error().Is(base::ErrorKind::Busy)) send(admitted.error());
    return;
  }
  QPointer<TunnelAdaptor> self(this);
  Cancel cancel = authorize_(caller, request.isInteractiveAuthorizationAllowed(),
                             [self, ticket, request, job = std::move(job)](base::Status verdict) {
                               if (self) self->Answered(ticket, request, std::move(verdict), job);
                             });
  if (checks_.Asked(ticket)) cancels_[ticket] = std::move(cancel);
}

void TunnelAdaptor::Answered(PendingChecks::Ticket ticket, const QDBusMessage& request, base::Status verdict, Job job) {
  cancels_.erase(ticket);
  const bool wanted = checks_.Answered(ticket);
  Settle(request.service());
  if (!wanted) return;  // the caller left: nothing is done for it
  Finish finish = [mailbox = mailbox_, bus = bus_, request](base::Status st) {
    mailbox->Post([bus, request, st = std::move(st)]() mutable {
      bus.send(st ? request.createReply() : request.createErrorReply(ErrorName(st.error()), ReplyText(st.error())));
    });
  };
  if (!verdict) return finish(std::move(verdict));
  job(std::move(finish));
}

void TunnelAdaptor::Left(const QString& caller) {
  for (PendingChecks::Ticket ticket : checks_.Leave(caller.toStdString())) {
    auto it = cancels_.find(ticket);
    if (it == cancels_.end()) continue;
    Cancel cancel = std::move(it->second);
    cancels_.erase(it);
    if (cancel) cancel();
  }
  Settle(caller);
}

void TunnelAdaptor::Settle(const QString& caller) {
  if (checks_.OfName(caller.toStdString()) == 0) leaving_.removeWatchedService(caller);
}

void TunnelAdaptor::Refuse(const base::Error& error) { sendErrorReply(ErrorName(error), ReplyText(error)); }

void TunnelAdaptor::Connect(const QString& server_address, uint port, const QString& client_address) {
  if (TooLong(server_address)) return Refuse(TooLongError("server address"));
  if (TooLong(client_address)) return Refuse(TooLongError("client address"));
  const service::ConnectRequest request{.serverAddress = server_address.toStdString(),
                                        .port = static_cast<int64_t>(port),
                                        .clientAddress = client_address.toStdString()};
  // A request the tunnel could not use is refused before anyone is asked.
  if (auto checked = service::CheckRequest(request); !checked) return Refuse(checked.error());
  Control([service = service_, request](Finish finish) { finish(service->Connect(request)); });
}

void TunnelAdaptor::Disconnect() {
  Control([service = service_](Finish finish) { finish(service->Disconnect()); });
}

void TunnelAdaptor::SetPanelKillSwitch(bool on, const QString& server_address) {
  if (TooLong(server_address)) return Refuse(TooLongError("server address"));
  // An address the rules could not use is refused before anyone is asked.
  if (on) {
    if (auto checked = service::CheckServerAddress(server_address.toStdString()); !checked) {
      return Refuse(checked.error());
    }
  }
  // The rules run on the service's worker; the reply goes out when they
  // are done, and the bus thread goes on answering meanwhile.
  Control([service = service_, on, server = server_address.toStdString()](Finish finish) {
    if (auto taken = service->SetPanelKillSwitch(on, server, finish); !taken) finish(std::move(taken));
  });
}

bool TunnelAdaptor::GetPanelKillSwitch() { return service_->PanelKillSwitch(); }

QString TunnelAdaptor::GetState(QString& client_address, qlonglong& since_unix, QString& error) {
  const service::StateView state = service_->State();
  client_address = ToQ(state.clientAddress);
  since_unix = state.sinceUnix;
  error = ToQ(state.error);
  return ToQ(std::string(service::StateName(state.state)));
}

qulonglong TunnelAdaptor::GetStats(qulonglong& bytes_received, qulonglong& connection) {
  const auto [sent, received] = service_->GetStats();
  bytes_received = static_cast<qulonglong>(received);
  connection = service_->State().connection;
  return static_cast<qulonglong>(sent);
}

QStringList TunnelAdaptor::GetActivity() {
  QStringList lines;
  for (const auto& line : service_->Activity()) lines << ToQ(line);
  return lines;
}

}  // namespace control
