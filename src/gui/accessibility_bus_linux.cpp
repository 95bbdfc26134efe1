/*
 * Brings the address of the user's accessibility bus to Qt's bridge through a message bus of our
 * own. PublishedAccessibilityBus reads it from a property on the X root window,
 * StartPrivateSessionBus forks a dbus-daemon and puts that daemon's address in the environment,
 * and ServeAccessibilityBus exports two adaptors there, one of which hands out the address it is
 * given. The order matters, since Qt's session connection takes its address from the environment.
 * StopPrivateSessionBus ends the daemon by the pid that the start returned.
 */
#include "gui/accessibility_bus_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/files.h"

namespace gui {
namespace {

// org.a11y.Bus and org.a11y.Status, as the accessibility bus launcher
// offers them.
class BusAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

 public:
  BusAdaptor(QObject* parent, QString address) : QDBusAbstractAdaptor(parent), address_(std::move(address)) {}

 public slots:
  QString GetAddress() const { return address_; }

 private:
  const QString address_;
};

class StatusAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
  Q_PROPERTY(bool IsEnabled READ IsEnabled)
  Q_PROPERTY(bool ScreenReaderEnabled READ ScreenReaderEnabled)

 public:
  explicit StatusAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  // The user's desktop published the bus: its accessibility is on.
  bool IsEnabled() const { return true; }
  bool ScreenReaderEnabled() const { return true; }
};

// No service folder is named, so the daemon has nothing to activate. The broad rules apply to
// connections already let in; the right to own names is what lets ServeAccessibilityBus claim
// org.a11y.Bus.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::string PublishedAccessibilityBus(const std::string& display) {
  if (display.empty()) return {};
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> guard(c, xcb_disconnect);
  // xcb_connect returns an object even on failure, and that one must be disconnected too, so the
  // guard is set before this test.
  if (xcb_connection_has_error(c) != 0) return {};
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen == nullptr) return {};
  constexpr std::string_view kName = "AT_SPI_BUS";
  std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, kName.size(), kName.data()), nullptr), std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return {};
  std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> property(
      xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_STRING, 0, 1024), nullptr),
      std::free);
  // A property that is not set comes back with format 0, so this covers that case as well as
  // values not made of bytes.
  if (!property || property->format != 8) return {};
  const auto* value = static_cast<const char*>(xcb_get_property_value(property.get()));
  // The length bounds the copy, as the bytes need not end in a null; the request above asked for
  // at most 1024 four-byte units, 4096 bytes.
  return std::string(value, xcb_get_property_value_length(property.get()));
}

base::Result<PrivateSessionBus> StartPrivateSessionBus(const std::string& folder) {
  const std::string config = base::JoinPath(folder, "session-bus.conf");
  {
    std::string text = kBusConfig;
    text.replace(text.find("@FOLDER@"), 8, folder);
    std::ofstream out(config, std::ios::trunc);
    out << text;
    if (!out.flush()) return base::Fail("cannot write " + config);
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  const std::string configArg = "--config-file=" + config;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return base::Fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Ends with the program, however the program ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl took hold will send no signal; being handed to process 1
    // shows it.
    if (getppid() == 1) _exit(127);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the daemon
    // would lose the descriptor it prints to.
    if (fds[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fds[1], 3);  // the copy is not closed on exec
    }
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Our copy of the write end must go, or read would never see the end of the pipe when the child
  // dies or its exec fails.
  close(fds[1]);
  std::string address;
  pollfd p{fds[0], POLLIN, 0};
  char buf[512];
  // Bounded: the daemon prints its address at once or not at all.
  while (address.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (address.find('\n') == std::string::npos) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return base::Fail("dbus-daemon printed no address");
  }
  address.resize(address.find('\n'));
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return PrivateSessionBus{pid, address};
}

void StopPrivateSessionBus(const PrivateSessionBus& bus) {
  // kill with -1, the default pid, would signal every process we may signal, and with 0 our own
  // process group.
  if (bus.pid <= 0) return;
  kill(bus.pid, SIGTERM);
  waitpid(bus.pid, nullptr, 0);
}

base::Status ServeAccessibilityBus(const std::string& address) {
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!session.isConnected()) return base::Fail("no session bus");
  // Lives as long as the application, as the bridge that asks it does.
  auto* root = new QObject(QCoreApplication::instance());
  new BusAdaptor(root, QString::fromStdString(address));
  new StatusAdaptor(root);
  // The object goes up before the name, so whoever sees org.a11y.Bus appear can already call it.
  if (!session.registerObject("/org/a11y/bus", root, QDBusConnection::ExportAdaptors)) {
    return base::Fail("cannot export /org/a11y/bus");
  }
  if (!session.registerService("org.a11y.Bus")) return base::Fail("cannot own org.a11y.Bus");
  return {};
}

}  // namespace gui

#include "accessibility_bus_linux.moc"
