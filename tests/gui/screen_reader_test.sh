#!/bin/sh
# The desktop program started as pkexec starts it (root, a bare environment
# with only the display) joins the user's accessibility bus that the display
# publishes, shows a screen reader its login window (roles and names read
# over AT-SPI), gives the key on that bus only as mask characters, and leaves
# nothing running when it ends. On an X server and a D-Bus session of
# the test's own, in a network namespace of its own.
#   tests/gui/screen_reader_test.sh BUILD/bin/kivrovpn-gui
set -eu
if [ "${1:-}" != --inside ]; then
  gui=${1:?usage: screen_reader_test.sh PATH_TO_kivrovpn-gui}
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (the program runs as root, in a network namespace of its own)"
    exit 0
  fi
  exec unshare -n xvfb-run -a -s -noreset dbus-run-session -- "$0" --inside "$gui"
fi
gui=$2
status=0
fail() {
  echo "FAIL $*"
  status=1
}

bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')
xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$bus"
env -i DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" PATH=/usr/sbin:/usr/bin:/sbin:/bin "$gui" 2>/dev/null &
program=$!

call() { # destination path interface.method args...
  dest=$1 path=$2 method=$3
  shift 3
  dbus-send --bus="$bus" --reply-timeout=10000 --print-reply --dest="$dest" "$path" "$method" "$@"
}
text_of() { sed -n 's/^ *\(variant \+\)\?string "\(.*\)"$/\2/p' | tail -n 1; }

app='' i=0
while [ -z "$app" ] && [ $i -lt 40 ]; do
  app=$(call org.a11y.atspi.Registry /org/a11y/atspi/accessible/root org.a11y.atspi.Accessible.GetChildAtIndex \
    int32:0 2>/dev/null | grep -o '":[0-9.]*"' | tr -d '"') || app=''
  [ -n "$app" ] || sleep 0.25
  i=$((i + 1))
done
if [ -z "$app" ]; then
  fail "the registry lists no application after 10 s"
else
  name=$(call "$app" /org/a11y/atspi/accessible/root org.freedesktop.DBus.Properties.Get \
    string:org.a11y.atspi.Accessible string:Name | text_of)
  [ "$name" = com.kivrovpn.tarsel.v4 ] || fail "the registry lists '$name'"

  # The login window's tree: "role: name" of every object, breadth first.
  tree=$(mktemp /tmp/kivro-a11y-tree.XXXXXX)
  queue=/org/a11y/atspi/accessible/root
  n=0
  while [ -n "$queue" ] && [ $n -lt 200 ]; do
    path=${queue%% *}
    [ "$path" = "$queue" ] && queue='' || queue=${queue#* }
    n=$((n + 1))
    role=$(call "$app" "$path" org.a11y.atspi.Accessible.GetRoleName | text_of)
    label=$(call "$app" "$path" org.freedesktop.DBus.Properties.Get string:org.a11y.atspi.Accessible \
      string:Name | text_of)
    printf '%s: %s\t%s\n' "$role" "$label" "$path" >>"$tree"
    for child in $(call "$app" "$path" org.a11y.atspi.Accessible.GetChildren |
      sed -n 's/^ *object path "\(.*\)"$/\1/p'); do
      queue="${queue:+$queue }$child"
    done
  done
  before=$status
  for expected in "frame: KivroVPN Access Control" "text: Vault Key" "check box: Show the key" \
    "text: Operator ID" "push button: AUTHORIZE" "notification: "; do
    grep -q "^$expected	" "$tree" || fail "no '$expected' in the tree: $(cut -f 1 "$tree" | tr '\n' '|')"
  done
  # The key field's role number: password text (40), not text (61).
  key_field=$(sed -n 's/^text: Vault Key\t//p' "$tree")
  role=$(call "$app" "$key_field" org.a11y.atspi.Accessible.GetRole | sed -n 's/^ *uint32 //p')
  [ "$role" = 40 ] || fail "the key field's role is $role, not password text (40)"
  [ $status -ne $before ] || echo "ok   the login window over AT-SPI: $(cut -f 1 "$tree" | tr '\n' '|')"

  # The key, entered through the bus as an on-screen keyboard would, reads
  # back as mask characters only.
  call "$app" "$key_field" org.a11y.atspi.EditableText.InsertText int32:0 string:s3cr3t-K3y int32:10 >/dev/null
  read_back=$(call "$app" "$key_field" org.a11y.atspi.Text.GetText int32:0 int32:-1 | text_of)
  if [ "$read_back" = "●●●●●●●●●●" ]; then
    echo "ok   the key field reads back as $read_back"
  else
    fail "the key field reads back as '$read_back'"
  fi
  rm -f "$tree"
fi

kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
sleep 0.5
# Its instance lock, left by the kill: the namespace goes with this test.
for lock in /run/kivrovpn/instance-netns-*.lock; do
  [ -e "$lock" ] || continue
  read -r holder _ <"$lock" || continue
  [ "$holder" = "$program" ] && rm -f "$lock" "${lock%.lock}.sock"
done
left=''
for daemon in $(pgrep -x dbus-daemon); do
  tr '\0' ' ' <"/proc/$daemon/cmdline" 2>/dev/null | grep -q "/run/kivrovpn/" && left="$left $daemon"
done
if [ -n "$left" ]; then
  fail "a session bus of the program is left running:$left"
else
  echo "ok   nothing of the program left running"
fi
exit $status
