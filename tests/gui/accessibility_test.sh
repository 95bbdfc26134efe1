#!/bin/sh
# Runs the accessibility test on an X server of its own (Xvfb) with a D-Bus
# session of its own, whose accessibility bus is started first: Qt 6.4 turns
# its AT-SPI bridge on only through a session bus that has one. Everything
# started here ends with the session.
#   tests/gui/accessibility_test.sh BUILD/tests/gui_accessibility_test
set -eu
test_binary=${1:?usage: accessibility_test.sh PATH_TO_gui_accessibility_test}
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/accessibility_lsan.supp"
export LSAN_OPTIONS
# shellcheck disable=SC2016 # expanded by the inner shell
exec xvfb-run -a dbus-run-session -- sh -c '
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec "$0"' "$test_binary"
