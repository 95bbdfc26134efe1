// kivrovpn-service as the package runs it, for the root tests: in a client
// namespace, on a D-Bus system bus of the test's own (never the machine's)
// that lets only root own the name as the package's policy does, with a
// stand-in polkit whose answer the test sets in a file.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "control/remote.h"
#include "support/netns.h"

namespace servicebus {

// Runs the event loop until `condition` holds; false after `limit`.
inline bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return condition();
}

struct Bus {
  netns::TempDir dir;
  std::string address;
  netns::Process::Options env;  // the bus address, the stand-in resolvectl first
  std::unique_ptr<netns::Process> daemon, polkit, service;
  const netns::Namespace* ns = nullptr;

  // "yes" or "no" from now on.
  void Answer(const std::string& answer) { std::ofstream(dir.path() + "/answer") << answer << "\n"; }

  // The bus and the stand-in polkit in `where`; the test's own connection
  // to it is named `name`.
  [[nodiscard]] base::Status Start(const netns::Namespace& where, const std::string& pathPrefix) {
    ns = &where;
    const std::string socket = dir.path() + "/bus";
    std::ofstream(dir.path() + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
           "<deny own=\"net.kivrovpn.Tarsel1\"/></policy>"
           "<policy user=\"root\"><allow own=\"net.kivrovpn.Tarsel1\"/></policy></busconfig>\n";
    Answer("yes");
    address = "unix:path=" + socket;
    env = {.pathPrefix = {pathPrefix}, .env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}};
    auto d = netns::Process::Start(
        where, {"dbus-daemon", "--config-file=" + dir.path() + "/bus.conf", "--nofork", "--nopidfile"});
    if (!d) return base::Fail(d.error());
    daemon = std::move(*d);
    if (!Until([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(5))) {
      return base::Fail("the test's bus did not start: " + daemon->Log());
    }
    auto p = netns::Process::Start(where, {KIVRO_POLKIT_STANDIN, dir.path() + "/answer"}, env);
    if (!p) return base::Fail(p.error());
    polkit = std::move(*p);
    return {};
  }

  [[nodiscard]] QDBusConnection Connect(const std::string& name) const {
    return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromStdString(name));
  }

  // kivrovpn-service, once it answers on the bus.
  [[nodiscard]] base::Status StartService(const QDBusConnection& connection) {
    auto s = netns::Process::Start(*ns, {KIVRO_SERVICE_BIN}, env);
    if (!s) return base::Fail(s.error());
    service = std::move(*s);
    if (!Until([&] { return control::ServiceAnswers(connection); }, std::chrono::seconds(10))) {
      return base::Fail("the service does not answer: " + service->Log());
    }
    return {};
  }
};

}  // namespace servicebus
