#!/bin/sh
# The desktop program started as pkexec starts it (root, a bare environment
# with only the display) joins the user's accessibility bus that the display
# publishes, and leaves nothing running when it ends. On an X server and a
# D-Bus session of the test's own, in a network namespace of its own.
#   tests/gui/screen_reader_test.sh BUILD/bin/kivrovpn-gui
set -eu
gui=${1:?usage: screen_reader_test.sh PATH_TO_kivrovpn-gui}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (the program runs as root, in a network namespace of its own)"
  exit 0
fi
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare -n xvfb-run -a -s -noreset dbus-run-session -- sh -c '
  set -u
  gui=$0
  registry() {
    dbus-send --bus="$bus" --reply-timeout=10000 --print-reply --dest=org.a11y.atspi.Registry \
      /org/a11y/atspi/accessible/root "$@"
  }
  bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | tr -d " ")
  xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$bus"
  env -i DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$gui" 2>/dev/null &
  pid=$!
  status=1 i=0
  while [ $i -lt 40 ]; do
    app=$(registry org.a11y.atspi.Accessible.GetChildAtIndex int32:0 2>/dev/null | grep -o "\":[0-9.]*\"" | tr -d "\"") || app=""
    if [ -n "$app" ]; then
      name=$(dbus-send --bus="$bus" --reply-timeout=10000 --print-reply --dest="$app" /org/a11y/atspi/accessible/root \
        org.freedesktop.DBus.Properties.Get string:org.a11y.atspi.Accessible string:Name | tail -n 1)
      case $name in
        *com.kivrovpn.tarsel.v4*) echo "ok   listed by the registry: $name"; status=0 ;;
        *) echo "FAIL the registry lists $name" ;;
      esac
      break
    fi
    sleep 0.25
    i=$((i + 1))
  done
  [ -n "$app" ] || echo "FAIL the registry lists no application after 10 s"
  kill "$pid"
  wait "$pid" || true
  sleep 0.5
  left=""
  for daemon in $(pgrep -x dbus-daemon); do
    tr "\\0" " " <"/proc/$daemon/cmdline" 2>/dev/null | grep -q "/run/kivrovpn/" && left="$left $daemon"
  done
  if [ -n "$left" ]; then
    echo "FAIL a session bus of the program is left running:$left"
    status=1
  else
    echo "ok   nothing of the program left running"
  fi
  exit $status' "$gui"
