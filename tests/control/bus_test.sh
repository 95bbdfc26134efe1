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
# The bus has the system bus's stock policy and limits and the package's
# policy file. As root: 200 calls of one user whose checks polkit holds get
# Busy beyond that user's share without polkit being asked, and root is
# still answered; a caller that leaves the bus has its checks cancelled and
# its share freed; while the panel switch waits behind a slow connect, read
# calls are answered within a second.
#   tests/control/bus_test.sh BUILD/bin/kivrovpn-service BUILD/tests/polkit_standin BUILD/tests/bus_caller
set -eu
usage='usage: bus_test.sh PATH_TO_kivrovpn-service PATH_TO_polkit_standin PATH_TO_bus_caller'
service=${1:?$usage}
standin=${2:?$usage}
caller=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/kivro-bus-test.XXXXXX)
# Other users' callers reach the bus socket in it.
chmod 0755 "$tmp"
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

# The stock system bus policy (dbus 1.14's system.conf) and its built-in
# limits (128 pending replies per connection), the stand-in polkit's, and
# the package's file.
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <allow send_destination="org.freedesktop.PolicyKit1"/>
  </policy>
  <!-- The stand-in polkit, and the service when the test is not root's. -->
  <policy user="$(id -un)">
    <allow own="org.freedesktop.PolicyKit1"/>
    <allow own="net.kivrovpn.Tarsel1"/>
  </policy>
  <include>$here/../../packaging/net.kivrovpn.Tarsel1.conf</include>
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
  # A network namespace of its own, with a link where nothing answers
  # (198.18.9.1 is nobody's): a connect there waits out its handshake's
  # retries. The namespace and its link go with the service.
  mkdir "$tmp/bin"
  printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/resolvectl"
  chmod 0755 "$tmp/bin/resolvectl"
  cat >"$tmp/netns.sh" <<'NETNS'
set -e
ip link set lo up
ip link add kvb0 type veth peer name kvb1
ip addr add 198.18.9.2/24 dev kvb0
ip link set kvb0 up
ip link set kvb1 up
exec "$@"
NETNS
  wrap="unshare -n env PATH=$tmp/bin:$PATH sh $tmp/netns.sh"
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
if [ -n "${ASAN_OPTIONS:-}" ]; then
  # Shadow memory and the quarantine of freed blocks are the sanitizer's.
  echo "skip the service's peak memory: not the product's own under AddressSanitizer"
else
  peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$service_pid/status" 2>/dev/null || echo 0)
  if [ -n "$peak" ] && [ "$peak" -lt 131072 ]; then
    ok "the service's peak memory: $((peak / 1024)) MiB"
  else
    fail "the service's peak memory: ${peak:-?} kB"
  fi
fi
if [ -s "$tmp/asked" ]; then fail "polkit was asked: $(cat "$tmp/asked")"; else ok "nobody was asked about a bad request"; fi

expect_error NotAuthorized "a caller polkit refuses" Connect string:198.18.0.1 uint32:51820 string:10.9.0.2
out=$(call Connect string:198.18.0.1 uint32:51820 string:10.9.0.2 || true)
case $out in
  *"not authorized to control the tunnel: polkit refused the action net.kivrovpn.Tarsel.control"*)
    ok "the refusal says why" ;;
  *) fail "the refusal says: $out" ;;
esac
# Read now, before any later call could undo a connect run by mistake.
case $(call GetState) in
  *'string "idle"'*) ok "a refused Connect started nothing" ;;
  *) fail "a refused Connect changed the state: $(call GetState)" ;;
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

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Questions polkit was asked about callers of uid $1.
asked_of() { awk -v uid="$1" '$1 == "system-bus-name" && $5 == uid' "$tmp/asked" | wc -l; }
running() { # pids...: those still running
  for p in "$@"; do if kill -0 "$p" 2>/dev/null; then printf '%s ' "$p"; fi; done
}

if [ "$(id -u)" -ne 0 ]; then
  echo "skip the callers of another user, the held checks and the slow connect: they need root (setpriv, unshare -n)"
else
  # 200 Disconnects from uid 65534, whose checks polkit holds.
  printf '65534 hold\nyes\n' >"$tmp/answer"
  mkdir "$tmp/flood"
  flood=''
  n=0
  while [ $n -lt 200 ]; do
    n=$((n + 1))
    setpriv --reuid=65534 --regid=65534 --clear-groups dbus-send --system --print-reply --reply-timeout=60000 \
      --dest=net.kivrovpn.Tarsel1 /net/kivrovpn/Tarsel1 net.kivrovpn.Tarsel1.Tunnel.Disconnect \
      >"$tmp/flood/$n" 2>&1 &
    flood="$flood $!"
  done
  pids="$pids $flood"
  busy() { grep -l 'Error net.kivrovpn.Tarsel1.Error.Busy' "$tmp"/flood/* 2>/dev/null | wc -l; }
  i=0
  while [ "$(busy)" -lt 196 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  held=$(asked_of 65534)
  if [ "$(busy)" -eq 196 ] && [ "$held" -eq 4 ]; then
    ok "200 calls of one user: 196 Busy without asking polkit, 4 held there"
  else
    fail "200 calls of one user: $(busy) Busy, $held asked; $(cat "$tmp"/flood/* | sort | uniq -c | head -5)"
  fi
  case $(cat "$tmp"/flood/*) in
    *"Busy: too many control calls are waiting for authorization; try again"*) ok "Busy says why in a fixed text" ;;
    *) fail "the Busy text: $(head -c 300 "$tmp"/flood/*)" ;;
  esac
  start=$(now_ms)
  out=$("$caller" Disconnect || true)
  took=$(($(now_ms) - start))
  case $out in
    reply*) ok "root's Disconnect beside 4 held checks of another user ($took ms)" ;;
    *) fail "root's Disconnect beside the held checks ($took ms): $out" ;;
  esac

  # The callers whose checks are held leave the bus: polkit is told, and
  # the user's share is free again.
  # shellcheck disable=SC2086 # a list of pids
  waiting=$(running $flood)
  if [ "$(echo "$waiting" | wc -w)" -ne 4 ]; then fail "callers still waiting: $waiting"; fi
  # shellcheck disable=SC2086
  kill $waiting 2>/dev/null || true
  i=0
  while [ "$(grep -c '^cancelled ' "$tmp/asked")" -lt 4 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  cancelled=$(grep -c '^cancelled ' "$tmp/asked" || true)
  if [ "$cancelled" -eq 4 ]; then ok "the checks of callers that left are cancelled"; else fail "$cancelled checks cancelled"; fi
  again=''
  for n in 1 2 3 4; do
    setpriv --reuid=65534 --regid=65534 --clear-groups dbus-send --system --print-reply --reply-timeout=60000 \
      --dest=net.kivrovpn.Tarsel1 /net/kivrovpn/Tarsel1 net.kivrovpn.Tarsel1.Tunnel.Disconnect \
      >"$tmp/again.$n" 2>&1 &
    again="$again $!"
  done
  pids="$pids $again"
  i=0
  while [ "$(asked_of 65534)" -lt 8 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if [ "$(asked_of 65534)" -eq 8 ] && ! grep -q Busy "$tmp"/again.*; then
    ok "the user's share is free again: 4 new calls reach polkit"
  else
    fail "after the callers left: $(asked_of 65534) asked, $(cat "$tmp"/again.*)"
  fi
  # shellcheck disable=SC2086
  kill $again 2>/dev/null || true

  # The panel switch behind a slow connect (nothing answers at 198.18.9.1):
  # its reply waits for the worker; other callers' read calls do not.
  echo yes >"$tmp/answer"
  out=$(call Connect string:198.18.9.1 uint32:51820 string:10.9.0.2 || true)
  case $out in *"method return"*) ok "a connect that waits for its handshake" ;; *) fail "Connect: $out" ;; esac
  "$caller" SetPanelKillSwitch b:true s:198.18.9.1 >"$tmp/panel" 2>&1 &
  panel_pid=$!
  pids="$pids $panel_pid"
  sleep 0.5
  slowest=0
  late=0
  n=0
  for _ in 1 2 3; do
    for method in GetState GetStats GetActivity GetPanelKillSwitch; do
      start=$(now_ms)
      if ! dbus-send --system --print-reply --reply-timeout=1000 --dest=net.kivrovpn.Tarsel1 \
        /net/kivrovpn/Tarsel1 "net.kivrovpn.Tarsel1.Tunnel.$method" >/dev/null 2>&1; then
        late=$((late + 1))
      fi
      took=$(($(now_ms) - start))
      if [ "$took" -gt "$slowest" ]; then slowest=$took; fi
      n=$((n + 1))
    done
  done
  if [ "$late" -eq 0 ] && kill -0 "$panel_pid" 2>/dev/null; then
    ok "$n read calls answered within a second while the panel switch waited (slowest $slowest ms)"
  else
    fail "$late of $n read calls not answered within a second while the panel switch waited (slowest $slowest ms);" \
      "the panel switch: $(cat "$tmp/panel")"
  fi
  wait "$panel_pid" || true
  case $(cat "$tmp/panel") in reply*) ok "the panel switch is answered once its rules ran" ;; *) fail "panel: $(cat "$tmp/panel")" ;; esac
  out=$("$caller" SetPanelKillSwitch b:false s: || true)
  case $out in reply*) ok "the panel switch off" ;; *) fail "the panel switch off: $out" ;; esac
fi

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
