// How the program, run as root through pkexec, reaches the user's
// accessibility bus, with nothing from the user's session but that bus's
// address.
//
// pkexec passes no environment but the display, so the address comes from
// the display: the AT_SPI_BUS property of its root window, where the user's
// accessibility bus launcher (or the kivrovpn launcher) publishes it. Qt 6.4
// turns its AT-SPI bridge on only through a session bus that offers
// org.a11y.Bus, so the program starts a session bus of its own, reachable by
// root alone, ending with the program, and answers there as org.a11y.Bus with
// that address.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace gui {

// The address published on `display`'s root window (property AT_SPI_BUS), or
// empty when there is none or the display cannot be reached.
std::string PublishedAccessibilityBus(const std::string& display);

// A session bus of our own: a dbus-daemon that admits only our uid, activates
// nothing, listens in `folder` and ends when this process does.
struct PrivateSessionBus {
  pid_t pid = -1;
  std::string address;
};
// Starts it and points DBUS_SESSION_BUS_ADDRESS at it. Call before the
// QApplication exists (single-threaded).
base::Result<PrivateSessionBus> StartPrivateSessionBus(const std::string& folder);
// Ends it and waits for it.
void StopPrivateSessionBus(const PrivateSessionBus& bus);

// Answers on the session bus as org.a11y.Bus: accessibility on, and
// `address` as the accessibility bus. Call once the QApplication exists.
base::Status ServeAccessibilityBus(const std::string& address);

}  // namespace gui
