#include "control/bus.h"

#include <fmt/format.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>

namespace control {
namespace {

// How long polkit may take: with a password to type, as long as a person
// needs; without, as long as a busy authority does.
constexpr int kInteractiveLimitMs = 5 * 60 * 1000;
constexpr int kQuietLimitMs = 25 * 1000;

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
  return [bus](const QString& caller, bool interactive, std::function<void(base::Status)> done) mutable {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                       "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    constexpr uint kAllowUserInteraction = 1;
    call << QVariant::fromValue(Subject(caller)) << QString(kControlAction) << QVariant::fromValue(NoDetails())
         << uint(interactive ? kAllowUserInteraction : 0) << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, interactive ? kInteractiveLimitMs : kQuietLimitMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                       w->deleteLater();
                       done(Verdict(ReadAnswer(w->reply())));
                     });
  };
}

TunnelAdaptor::TunnelAdaptor(std::shared_ptr<service::TunnelService> service, QDBusConnection bus, Authorizer authorize,
                             QObject* parent)
    : QObject(parent), service_(std::move(service)), bus_(std::move(bus)), authorize_(std::move(authorize)) {
  // The service's changes come from its worker: signals go out from here.
  service_->SetListeners(
      [this](const service::StateView& state) {
        QMetaObject::invokeMethod(
            this,
            [this, state] {
              emit StateChanged(ToQ(std::string(service::StateName(state.state))), ToQ(state.clientAddress),
                                ToQ(state.error));
            },
            Qt::QueuedConnection);
      },
      [this](const std::string& line) {
        QMetaObject::invokeMethod(
            this, [this, line = ToQ(line)] { emit Activity(line); }, Qt::QueuedConnection);
      });
}

TunnelAdaptor::~TunnelAdaptor() { service_->SetListeners({}, {}); }

void TunnelAdaptor::Control(std::function<base::Status()> call) {
  setDelayedReply(true);
  const QDBusMessage request = message();
  authorize_(
      request.service(), request.isInteractiveAuthorizationAllowed(),
      [bus = bus_, request, call = std::move(call)](base::Status verdict) mutable {
        base::Status st = verdict ? call() : verdict;
        bus.send(st ? request.createReply() : request.createErrorReply(ErrorName(st.error()), ReplyText(st.error())));
      });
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
  Control([service = service_, request] { return service->Connect(request); });
}

void TunnelAdaptor::Disconnect() {
  Control([service = service_] { return service->Disconnect(); });
}

void TunnelAdaptor::SetPanelKillSwitch(bool on, const QString& server_address) {
  if (TooLong(server_address)) return Refuse(TooLongError("server address"));
  // An address the switch could not use is refused before anyone is asked.
  if (on) {
    if (auto checked = service::CheckServerAddress(server_address.toStdString()); !checked) {
      return Refuse(checked.error());
    }
  }
  Control([service = service_, on, server = server_address.toStdString()] {
    return service->SetPanelKillSwitch(on, server);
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
