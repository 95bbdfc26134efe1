// A stand-in for polkit's authority on a test's own bus: it owns
// org.freedesktop.PolicyKit1 and answers CheckAuthorization with what the
// file named on its command line says (read at each call): "yes", "no",
// "challenge" or "hold" for everyone, or lines "<uid> <answer>" for the
// callers of one uid, before a last line without a uid for the rest. A held
// check is never answered, as polkit leaves one while an authentication
// agent says nothing, until CancelCheckAuthorization names it.
// Writes each question to standard output as
//   "<subject kind> <subject name> <action> <flags> <subject uid>"
// and each cancelled check as "cancelled <subject name>".
//   polkit_standin ANSWER_FILE   (the bus: DBUS_SYSTEM_BUS_ADDRESS)
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMap>
#include <cstdio>

namespace {

class Authority : public QDBusVirtualObject {
 public:
  explicit Authority(QString answerFile) : answerFile_(std::move(answerFile)) {}
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "CancelCheckAuthorization" && message.arguments().size() == 1) {
      Cancel(message, connection);
      return true;
    }
    if (message.member() != "CheckAuthorization" || message.arguments().size() != 5) return false;
    QString kind, name;
    const QDBusArgument subject = message.arguments().at(0).value<QDBusArgument>();
    subject.beginStructure();
    subject >> kind;
    subject.beginMap();
    while (!subject.atEnd()) {
      QString key;
      QDBusVariant value;
      subject.beginMapEntry();
      subject >> key >> value;
      subject.endMapEntry();
      if (key == "name") name = value.variant().toString();
    }
    subject.endMap();
    subject.endStructure();
    const QDBusReply<uint> uid = connection.interface()->serviceUid(name);
    std::printf("%s %s %s %u %lld\n", qPrintable(kind), qPrintable(name),
                qPrintable(message.arguments().at(1).toString()), message.arguments().at(3).toUInt(),
                uid.isValid() ? static_cast<long long>(uid.value()) : -1LL);
    std::fflush(stdout);

    const QString answer = AnswerFor(uid.isValid() ? QString::number(uid.value()) : QString());
    if (answer == "hold") {
      // Kept by the service's id for the check; answered only when cancelled.
      held_.insert(message.service() + " " + message.arguments().at(4).toString(), {message, name});
      return true;
    }
    QDBusArgument result;
    result.beginStructure();
    result << (answer == "yes") << (answer == "challenge");
    result.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    result.endMap();
    result.endStructure();
    connection.send(message.createReply(QVariant::fromValue(result)));
    return true;
  }

 private:
  struct Held {
    QDBusMessage check;
    QString subject;
  };

  // The line for `uid`, else the line without one, else "no".
  QString AnswerFor(const QString& uid) const {
    QFile file(answerFile_);
    if (!file.open(QIODevice::ReadOnly)) return "no";
    QString fallback = "no";
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
      const QStringList words = line.split(' ', Qt::SkipEmptyParts);
      if (words.size() == 1) fallback = words[0];
      if (words.size() == 2 && words[0] == uid) return words[1];
    }
    return fallback;
  }

  // Only the one who asked may cancel, as polkit has it.
  void Cancel(const QDBusMessage& message, const QDBusConnection& connection) {
    auto it = held_.find(message.service() + " " + message.arguments().at(0).toString());
    if (it != held_.end()) {
      std::printf("cancelled %s\n", qPrintable(it->subject));
      std::fflush(stdout);
      connection.send(it->check.createErrorReply("org.freedesktop.PolicyKit1.Error.Cancelled", "cancelled"));
      held_.erase(it);
    }
    if (!message.isReplyRequired()) return;
    connection.send(message.createReply());
  }

  QString answerFile_;
  QMap<QString, Held> held_;  // by "<asker> <cancellation id>"
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: polkit_standin ANSWER_FILE\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::systemBus();
  Authority authority(QString::fromLocal8Bit(argv[1]));
  if (!bus.registerVirtualObject("/org/freedesktop/PolicyKit1/Authority", &authority) ||
      !bus.registerService("org.freedesktop.PolicyKit1")) {
    std::fprintf(stderr, "polkit_standin: cannot serve on the bus\n");
    return 1;
  }
  return app.exec();
}
