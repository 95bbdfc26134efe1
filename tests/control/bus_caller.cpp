// Calls one method of the tunnel service with arguments too long for a
// command line: each string argument is either literal text or "N*TEXT",
// TEXT repeated N times. Prints "reply" or "error <name> <message bytes>",
// then the first 200 characters of the message.
//   bus_caller METHOD ARG...   (the bus: DBUS_SYSTEM_BUS_ADDRESS)
//   ARG: s:STRING | u:NUMBER | b:true|false
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdio>

namespace {

QString Expand(const QString& text) {
  const qsizetype star = text.indexOf('*');
  bool ok = false;
  const qsizetype times = star > 0 ? text.left(star).toLongLong(&ok) : 0;
  return ok ? text.mid(star + 1).repeated(times) : text;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: bus_caller METHOD [s:TEXT|u:N|b:BOOL]...\n");
    return 2;
  }
  QDBusMessage call = QDBusMessage::createMethodCall("net.kivrovpn.Tarsel1", "/net/kivrovpn/Tarsel1",
                                                     "net.kivrovpn.Tarsel1.Tunnel", args.at(1));
  for (const QString& arg : args.mid(2)) {
    if (arg.startsWith("s:")) {
      call << Expand(arg.mid(2));
    } else if (arg.startsWith("u:")) {
      call << arg.mid(2).toUInt();
    } else if (arg.startsWith("b:")) {
      call << (arg.mid(2) == "true");
    } else {
      std::fprintf(stderr, "bus_caller: %s is not s:, u: or b:\n", qPrintable(arg));
      return 2;
    }
  }
  const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 30000);
  if (reply.type() == QDBusMessage::ReplyMessage) {
    std::printf("reply\n");
    return 0;
  }
  const QByteArray text = reply.errorMessage().toUtf8();
  std::printf("error %s %lld\n%s\n", qPrintable(reply.errorName()), static_cast<long long>(text.size()),
              text.left(200).constData());
  return 1;
}
