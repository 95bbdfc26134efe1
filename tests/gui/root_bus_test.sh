#!/bin/sh
# The desktop program started as root never joins a bus that a user or an X
# client named: neither the display's AT_SPI_BUS property nor the
# accessibility and session bus addresses in its environment, nor a system
# bus address that is more than a socket path. Each names a
# unixexec: address here, which libdbus would run as root on connect. On an
# X server of the test's own, in a network namespace of its own.
#   tests/gui/root_bus_test.sh BUILD/bin/kivrovpn-gui
set -eu
if [ "${1:-}" != --inside ]; then
  gui=${1:?usage: root_bus_test.sh PATH_TO_kivrovpn-gui}
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (the program runs as root, in a network namespace of its own)"
    exit 0
  fi
  exec unshare -n xvfb-run -a -s -noreset "$0" --inside "$gui"
fi
gui=$2
marks=$(mktemp -d /tmp/kivro-root-bus.XXXXXX)
trap 'rm -rf "$marks"' EXIT
touch_address() { echo "unixexec:path=/usr/bin/touch,argv0=touch,argv1=$marks/$1"; }

xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$(touch_address property)"
env -i DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  AT_SPI_BUS_ADDRESS="$(touch_address a11y-env)" DBUS_SESSION_BUS_ADDRESS="$(touch_address session-env)" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$marks.no-system-bus;$(touch_address system-env)" \
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$gui" 2>"$marks.err" &
program=$!
# Long enough for the window to be up and Qt's accessibility bridge to have
# tried any bus it was going to.
i=0
while [ $i -lt 20 ] && kill -0 "$program" 2>/dev/null; do
  sleep 0.25
  i=$((i + 1))
done
alive=yes
kill -0 "$program" 2>/dev/null || alive=no
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
# Its instance lock, left by the kill: the namespace goes with this test.
for lock in /run/kivrovpn/instance-netns-*.lock; do
  [ -e "$lock" ] || continue
  read -r holder _ <"$lock" || continue
  [ "$holder" = "$program" ] && rm -f "$lock" "${lock%.lock}.sock"
done
status=0
if [ $alive = no ]; then
  echo "FAIL the program ended by itself: $(cat "$marks.err")"
  status=1
fi
ran=$(ls "$marks")
rm -f "$marks.err"
if [ -n "$ran" ]; then
  echo "FAIL root ran the command of a bus address it was handed: $ran"
  status=1
else
  echo "ok   no bus address from the display or the environment was used"
fi
exit $status
