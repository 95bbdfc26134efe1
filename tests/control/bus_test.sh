#!/bin/sh
# The tunnel service on a bus of the test's own, with a stand-in polkit
# authority: read calls answer, a bad argument is refused with
# InvalidArgument before anyone is asked, a caller polkit refuses (or cannot
# be asked about) gets NotAuthorized and nothing changes, polkit is asked
# about the caller and not about the service, and SIGTERM ends the service.
# As root the service runs in a network namespace of its own; nothing here
# gets past its checks to the host's network.
# Arguments far too long or full of characters to escape are refused with a
# short reply, and the service keeps its name and a bounded memory.
#   tests/control/bus_test.sh BUILD/bin/kivrovpn-service BUILD/tests/polkit_standin BUILD/tests/bus_caller
set -eu
usage='usage: bus_test.sh PATH_TO_kivrovpn-service PATH_TO_polkit_standin PATH_TO_bus_caller'
service=${1:?$usage}
standin=${2:?$usage}
caller=${3:?$usage}
tmp=$(mktemp -d /tmp/kivro-bus-test.XXXXXX)
pids=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
status=0
fail() {
  echo "FAIL $*"
  status=1
}
ok() { echo "ok   $*"; }

cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$tmp/bus.conf" --nofork --nopidfile 2>"$tmp/bus.err" &
pids="$pids $!"
i=0
while [ ! -S "$tmp/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/bus"
export DBUS_SYSTEM_BUS_ADDRESS
# Its own runtime folder when not root (the instance lock goes there).
if [ "$(id -u)" -ne 0 ]; then
  mkdir -m 0700 "$tmp/run"
  XDG_RUNTIME_DIR="$tmp/run"
  export XDG_RUNTIME_DIR
  wrap=''
else
  wrap='unshare -n'
fi

echo no >"$tmp/answer"
"$standin" "$tmp/answer" >"$tmp/asked" 2>&1 &
standin_pid=$!
pids="$pids $standin_pid"
$wrap "$service" >"$tmp/service.log" 2>&1 &
service_pid=$!
pids="$pids $service_pid"

call() { # method args...
  method=$1
  shift
  dbus-send --system --print-reply --reply-timeout=10000 --dest=net.kivrovpn.Tarsel1 /net/kivrovpn/Tarsel1 \
    "net.kivrovpn.Tarsel1.Tunnel.$method" "$@" 2>&1
}
i=0
until call GetState >/dev/null 2>&1 || [ $i -ge 100 ]; do sleep 0.05; i=$((i + 1)); done

state=$(call GetState)
case $state in *'string "idle"'*) ok "GetState answers idle" ;; *) fail "GetState: $state $(cat "$tmp/service.log")" ;; esac

expect_error() { # name description method args...
  name=$1 what=$2
  shift 2
  out=$(call "$@" || true)
  case $out in
    *"Error net.kivrovpn.Tarsel1.Error.$name"*) ok "$what: $name" ;;
    *) fail "$what: $out" ;;
  esac
}
expect_error InvalidArgument "a server address with a command in it" Connect 'string:vpn.example;reboot' \
  uint32:51820 string:10.9.0.2
expect_error InvalidArgument "a port out of range" Connect string:198.18.0.1 uint32:70000 string:10.9.0.2
expect_error InvalidArgument "a client address that is no address" Connect string:198.18.0.1 uint32:51820 \
  string:10.9.0

# Oversized and escape-heavy arguments, for every method that takes text:
# each is refused with InvalidArgument in a short reply; the service stays.
ctl=$(printf '\001')
set -f # the table holds stars
while IFS='|' read -r what method a1 a2 a3; do
  # shellcheck disable=SC2086 # the table's empty columns drop out
  out=$("$caller" "$method" $a1 $a2 $a3 || true)
  head=$(printf '%s\n' "$out" | head -n 1)
  case $head in
    "error net.kivrovpn.Tarsel1.Error.InvalidArgument "*)
      bytes=${head##* }
      if [ "$bytes" -le 512 ]; then ok "$what: InvalidArgument in $bytes bytes"; else fail "$what: a reply of $bytes bytes"; fi
      ;;
    *) fail "$what: $out" ;;
  esac
done <<TABLE
9 MB of control characters as the server address|Connect|s:9000000*$ctl|u:51820|s:10.9.0.2
a 9 MB client address|Connect|s:198.18.0.1|u:51820|s:9000000*1
a 254-byte host name|Connect|s:254*a|u:51820|s:10.9.0.2
250 control characters|Connect|s:250*$ctl|u:51820|s:10.9.0.2
250 quotes in the client address|Connect|s:198.18.0.1|u:51820|s:250*"
9 MB of control characters for the panel|SetPanelKillSwitch|b:true|s:9000000*$ctl|
250 backslashes for the panel|SetPanelKillSwitch|b:true|s:250*\\|
TABLE
set +f
if owner=$(dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
  string:net.kivrovpn.Tarsel1 2>&1); then
  ok "the service keeps its name"
else
  fail "the service lost its name: $owner $(cat "$tmp/service.log")"
fi
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$service_pid/status" 2>/dev/null || echo 0)
if [ -n "$peak" ] && [ "$peak" -lt 131072 ]; then
  ok "the service's peak memory: $((peak / 1024)) MiB"
else
  fail "the service's peak memory: ${peak:-?} kB"
fi
if [ -s "$tmp/asked" ]; then fail "polkit was asked: $(cat "$tmp/asked")"; else ok "nobody was asked about a bad request"; fi

expect_error NotAuthorized "a caller polkit refuses" Connect string:198.18.0.1 uint32:51820 string:10.9.0.2
out=$(call Connect string:198.18.0.1 uint32:51820 string:10.9.0.2 || true)
case $out in
  *"not authorized to control the tunnel: polkit refused the action net.kivrovpn.Tarsel.control"*)
    ok "the refusal says why" ;;
  *) fail "the refusal says: $out" ;;
esac
expect_error NotAuthorized "the panel switch for a refused caller" SetPanelKillSwitch boolean:true string:198.18.0.1
echo challenge >"$tmp/answer"
out=$(call Disconnect || true)
case $out in
  *NotAuthorized*"authentication is required"*) ok "a caller who would have to authenticate: NotAuthorized" ;;
  *) fail "challenge: $out" ;;
esac
case $(call GetState) in *'string "idle"'*) ok "nothing changed" ;; *) fail "the state changed" ;; esac
case $(call GetPanelKillSwitch) in *"boolean false"*) ok "the panel switch is off" ;; *) fail "panel on" ;; esac

# polkit was asked about the caller, never about the service itself.
owner=$(dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
  string:net.kivrovpn.Tarsel1 | sed -n 's/^ *string "\(.*\)"$/\1/p')
asked=$(cut -d' ' -f1-3 "$tmp/asked" | sort -u)
if [ -n "$asked" ] && ! grep -q " $owner " "$tmp/asked" &&
  [ "$(cut -d' ' -f1 "$tmp/asked" | sort -u)" = system-bus-name ] &&
  [ "$(cut -d' ' -f3 "$tmp/asked" | sort -u)" = net.kivrovpn.Tarsel.control ]; then
  ok "polkit was asked about the callers: $(cut -d' ' -f2 "$tmp/asked" | sort -u | tr '\n' ' ')"
else
  fail "polkit was asked: $(cat "$tmp/asked") (the service is $owner)"
fi

echo yes >"$tmp/answer"
if out=$(call Disconnect); then ok "an authorized Disconnect while idle"; else fail "Disconnect: $out"; fi

kill "$standin_pid"
wait "$standin_pid" 2>/dev/null || true
expect_error NotAuthorized "no authority to ask" Connect string:198.18.0.1 uint32:51820 string:10.9.0.2

kill -TERM "$service_pid"
i=0
while kill -0 "$service_pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
if kill -0 "$service_pid" 2>/dev/null; then
  fail "the service is still running 5 s after SIGTERM"
else
  if wait "$service_pid"; then
    ok "SIGTERM ends the service"
  else
    fail "the service ended with $?: $(cat "$tmp/service.log")"
  fi
fi
exit $status
