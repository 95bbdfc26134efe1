// A stand-in for polkit's authority on a test's own bus: it owns
// org.freedesktop.PolicyKit1 and answers CheckAuthorization with what the
// file named on its command line says ("yes", "no" or "challenge"; read at
// each call), and writes each question to standard output as
// "<subject kind> <subject name> <action> <flags>".
//   polkit_standin ANSWER_FILE   (the bus: DBUS_SYSTEM_BUS_ADDRESS)
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <cstdio>

namespace {

class Authority : public QDBusVirtualObject {
 public:
  explicit Authority(QString answerFile) : answerFile_(std::move(answerFile)) {}
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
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
    std::printf("%s %s %s %u\n", qPrintable(kind), qPrintable(name), qPrintable(message.arguments().at(1).toString()),
                message.arguments().at(3).toUInt());
    std::fflush(stdout);

    QFile file(answerFile_);
    const QString answer = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : "no";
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
  QString answerFile_;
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
