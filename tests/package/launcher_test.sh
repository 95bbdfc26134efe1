#!/usr/bin/env bash
# The kivrovpn launcher with stand-ins for pkexec, xhost, id, systemd-cat,
# and pgrep on a search path of their own: the arguments and
# the environment pkexec gets, the program's output routed to the journal, root's
# access to the display granted only where it is needed and revoked when the
# program ends or fails (also after its launcher was killed, and only once no
# other launcher's program still needs it), and the clear errors (a missing
# polkit agent named).
#   tests/package/launcher_test.sh BUILD/packaging/kivrovpn
set -euo pipefail
launcher=$(realpath "${1:?usage: launcher_test.sh PATH_TO_CONFIGURED_LAUNCHER}")
gui=/usr/libexec/kivrovpn/kivrovpn-gui

tmp=$(mktemp -d /tmp/kivro-launcher-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0 passes=0
fail() {
  printf 'FAIL %s: %s\n' "$case_name" "$*"
  failures=$((failures + 1))
}

# One case: a fresh bin folder with the tools the launcher uses, and stand-ins
# whose behaviour the case chooses through files in $tmp/case.
setup() {
  case_name=$1
  rm -rf "${tmp:?}/bin" "${tmp:?}/case"
  mkdir -p "$tmp/bin" "$tmp/case"
  for tool in env grep flock mkdir rm sleep; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
  # The stand-ins find their own tools outside the launcher's search path.
  cat >"$tmp/bin/id" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
cat '$tmp/case/uid' 2>/dev/null || echo 1000
EOF
  # pkexec: records its arguments and the environment it was given, whether
  # root held display access while it ran, and exits with the chosen status.
  cat >"$tmp/bin/pkexec" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
printf '%s\n' "\$@" >'$tmp/case/pkexec.args'
tr '\0' '\n' </proc/\$\$/environ | sort >'$tmp/case/pkexec.env'
grep -qx 'SI:localuser:root' '$tmp/case/acl' 2>/dev/null && echo yes >'$tmp/case/root-admitted'
exit \$(cat '$tmp/case/pkexec.status' 2>/dev/null || echo 0)
EOF
  # xhost: an access list in a file; every change is logged.
  cat >"$tmp/bin/xhost" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
acl='$tmp/case/acl'
if [ \$# -eq 0 ]; then
  echo 'access control enabled, only authorized clients can connect'
  cat "\$acl" 2>/dev/null
  exit 0
fi
echo "\$1" >>'$tmp/case/xhost.log'
case \$1 in
  +*) echo "\${1#+}" >>"\$acl" ;;
  -*) grep -vx "\${1#-}" "\$acl" >"\$acl.new" 2>/dev/null; mv "\$acl.new" "\$acl" ;;
esac
EOF
  chmod 755 "$tmp/bin/id" "$tmp/bin/pkexec" "$tmp/bin/xhost"
  touch "$tmp/case/Xauthority"
  mkdir -m 700 "$tmp/case/run"
}

# Runs the launcher with only the given variables (and the stand-ins' PATH);
# stderr goes to $tmp/case/stderr, the status to $status.
run() {
  status=0
  env -i PATH="$tmp/bin" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/case/run" "$@" /bin/sh "$launcher" \
    2>"$tmp/case/stderr" || status=$?
}

# A pkexec whose program runs until $tmp/case/release.N appears (at most
# 20 s), N being 1 for the first start and 2 for the next; $tmp/case/waiting.N
# says that the program is up. $1: a command it runs first.
waiting_pkexec() {
  cat >"$tmp/bin/pkexec" <<EOF
#!/bin/sh
PATH=/usr/bin:/bin
if mkdir '$tmp/case/slot1' 2>/dev/null; then n=1; else n=2; fi
echo \$\$ >'$tmp/case/waiting.'\$n
$1
i=0
while [ ! -e '$tmp/case/release.'\$n ] && [ \$i -lt 200 ]; do sleep 0.1; i=\$((i + 1)); done
exit 0
EOF
  chmod 755 "$tmp/bin/pkexec"
}

# Polls (at most 10 s) until file $1 in the case folder holds $2.
wait_file() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ "$(cat "$tmp/case/$1" 2>/dev/null)" == "$2" ]] && return 0
    sleep 0.1
  done
  fail "$1 is '$(cat "$tmp/case/$1" 2>/dev/null)' after 10 s, expected '$2'"
}

expect_status() { [[ $status -eq $1 ]] || fail "exit status $status, expected $1 (stderr: $(cat "$tmp/case/stderr"))"; }
expect_file() { [[ "$(cat "$tmp/case/$1" 2>/dev/null)" == "$2" ]] || fail "$1 is '$(cat "$tmp/case/$1" 2>/dev/null)', expected '$2'"; }
expect_absent() { [[ ! -e $tmp/case/$1 ]] || fail "$1 exists: $(cat "$tmp/case/$1")"; }
expect_stderr() { grep -qF -- "$1" "$tmp/case/stderr" || fail "stderr lacks '$1': $(cat "$tmp/case/stderr")"; }
done_case() {
  if [[ $failures -eq $1 ]]; then
    passes=$((passes + 1))
    printf 'ok   %s\n' "$case_name"
  fi
}

# --- X11 with a cookie: pkexec gets the program and DISPLAY/XAUTHORITY only
f=$failures
setup "x11 with cookie"
run DISPLAY=:5 XAUTHORITY="$tmp/case/Xauthority" LANG=C.UTF-8 SECRET=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/x
expect_status 0
expect_file pkexec.args "$gui"
expect_file pkexec.env "$(printf 'DISPLAY=:5\nXAUTHORITY=%s' "$tmp/case/Xauthority")"
expect_absent xhost.log
done_case "$f"

# --- no XAUTHORITY: the cookie file in the user's home is passed on
f=$failures
setup "x11 with ~/.Xauthority"
mkdir -p "$tmp/home" && touch "$tmp/home/.Xauthority"
run DISPLAY=:5
expect_status 0
expect_file pkexec.env "$(printf 'DISPLAY=:5\nXAUTHORITY=%s' "$tmp/home/.Xauthority")"
expect_absent xhost.log
rm -rf "${tmp:?}/home"
done_case "$f"

# --- Xwayland: root admitted while the program runs, revoked afterwards
for session in WAYLAND_DISPLAY=wayland-0 XDG_SESSION_TYPE=wayland; do
  f=$failures
  setup "xwayland ($session)"
  run DISPLAY=:0 XAUTHORITY="$tmp/case/Xauthority" "$session"
  expect_status 0
  expect_file root-admitted yes
  expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
  expect_file acl ""
  expect_stderr "display :0 admits root only by name: granted for this session of KivroVPN"
  expect_stderr "root's access to display :0 revoked"
  done_case "$f"
done

# --- a display without a cookie file is treated the same way
f=$failures
setup "no cookie file"
run DISPLAY=:0
expect_status 0
expect_file pkexec.env "DISPLAY=:0"
expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
done_case "$f"

# --- pkexec fails (dismissed, refused, program error): revoked all the same
for code in 126 127 3; do
  f=$failures
  setup "pkexec exits $code"
  echo "$code" >"$tmp/case/pkexec.status"
  run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
  expect_status "$code"
  expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
  case $code in
    126) expect_stderr "the password dialog was dismissed" ;;
    127) expect_stderr "not authorised to run KivroVPN as root" ;;
  esac
  done_case "$f"
done

# --- root already admitted by someone else: neither granted nor revoked
f=$failures
setup "root already admitted"
echo SI:localuser:root >"$tmp/case/acl"
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 0
expect_absent xhost.log
expect_file acl SI:localuser:root
done_case "$f"

# --- interrupted while the program runs: revoked on the way out
f=$failures
setup "launcher interrupted"
cat >"$tmp/bin/pkexec" <<EOF
#!/bin/sh
kill -TERM \$PPID
EOF
chmod 755 "$tmp/bin/pkexec"
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 143
expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
done_case "$f"

# --- launcher killed while the program runs: revoked once the program ends
f=$failures
setup "launcher killed"
# shellcheck disable=SC2016 # expanded by the stand-in
waiting_pkexec 'kill -KILL $PPID'
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 137
expect_file xhost.log "+SI:localuser:root"
expect_file acl SI:localuser:root
touch "$tmp/case/release.1"
wait_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
expect_file acl ""
left=$(ls "$tmp/case/run/kivrovpn/xhost-:0" 2>&1) || true
[[ $left == lock ]] || fail "left behind: $left"
done_case "$f"

# --- two launchers: the first program to end leaves the grant to the other
f=$failures
setup "two launchers share the grant"
waiting_pkexec ''
start_launcher() {
  env -i PATH="$tmp/bin" HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/case/run" DISPLAY=:0 WAYLAND_DISPLAY=wayland-0 \
    /bin/sh "$launcher" 2>"$tmp/case/stderr.$1" &
}
for n in 1 2; do
  start_launcher "$n"
  launcher_pid[n]=$!
  for ((i = 0; i < 100; i++)); do
    [[ -e $tmp/case/waiting.$n ]] && break
    sleep 0.1
  done
done
expect_file xhost.log "+SI:localuser:root"
for n in 1 2; do
  touch "$tmp/case/release.$n"
  status=0
  wait "${launcher_pid[n]}" || status=$?
  [[ $status -eq 0 ]] || fail "launcher $n exit status $status: $(cat "$tmp/case/stderr.$n")"
  if [[ $n -eq 1 ]]; then
    expect_file xhost.log "+SI:localuser:root"
    expect_file acl SI:localuser:root
  fi
done
expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
expect_file acl ""
grep -qF "root's access to display :0 revoked" "$tmp/case/stderr.2" || fail "the last launcher did not revoke"
done_case "$f"

# --- a grant whose launchers all died unnoticed is ours to take back
f=$failures
setup "stale holder"
mkdir -p "$tmp/case/run/kivrovpn/xhost-:0"
: >"$tmp/case/run/kivrovpn/xhost-:0/granted"
echo "999999999 1" >"$tmp/case/run/kivrovpn/xhost-:0/holder.999999999"
echo SI:localuser:root >"$tmp/case/acl"
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 0
expect_file root-admitted yes
expect_file xhost.log "-SI:localuser:root"
expect_file acl ""
done_case "$f"

# --- the clear errors
f=$failures
setup "no display"
run WAYLAND_DISPLAY=wayland-0
expect_status 1
expect_stderr "kivrovpn: no display: DISPLAY is not set"
expect_absent pkexec.args
expect_absent xhost.log
done_case "$f"

f=$failures
setup "no pkexec"
rm "$tmp/bin/pkexec"
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 1
expect_stderr "kivrovpn: pkexec is missing: install the package pkexec"
expect_absent xhost.log
done_case "$f"

f=$failures
setup "xwayland without xhost"
rm "$tmp/bin/xhost"
run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
expect_status 1
expect_stderr "install the package x11-xserver-utils"
expect_absent pkexec.args
done_case "$f"

f=$failures
setup "xwayland without a runtime folder"
status=0
env -i PATH="$tmp/bin" HOME="$tmp/home" DISPLAY=:0 WAYLAND_DISPLAY=wayland-0 /bin/sh "$launcher" \
  2>"$tmp/case/stderr" || status=$?
expect_status 1
expect_stderr "kivrovpn: XDG_RUNTIME_DIR is not set"
expect_absent pkexec.args
expect_absent xhost.log
done_case "$f"

# --- already root: the program itself, directly, with the environment as is
f=$failures
setup "already root"
echo 0 >"$tmp/case/uid"
cat >"$tmp/case/gui" <<EOF
#!/bin/sh
printf '%s\n' "\$#" >'$tmp/case/gui.argc'
printf '%s\n' "\$SUDO_UID" >'$tmp/case/gui.sudo_uid'
exit 4
EOF
chmod 755 "$tmp/case/gui"
sed "s|^gui=.*|gui='$tmp/case/gui'|" "$launcher" >"$tmp/case/launcher"
launcher_saved=$launcher launcher=$tmp/case/launcher
run DISPLAY=:0 SUDO_UID=1000
launcher=$launcher_saved
expect_status 4
expect_file gui.argc 0
expect_file gui.sudo_uid 1000
expect_absent pkexec.args
expect_absent xhost.log
done_case "$f"

# --- already root without a display: the same clear error, nothing started
f=$failures
setup "already root, no display"
echo 0 >"$tmp/case/uid"
run SUDO_UID=1000
expect_status 1
expect_stderr "kivrovpn: no display: DISPLAY is not set"
expect_absent pkexec.args
done_case "$f"

# --- a journal: the program's output goes there, tagged kivrovpn; pkexec
# still gets only the display, and its status comes back
# A copy of the launcher whose journal socket is $tmp/case/journal.
journal_launcher() {
  sed "s|^journal=.*|journal='$tmp/case/journal'|" "$launcher" >"$tmp/case/launcher"
}
# systemd-cat: records its arguments, then runs the command as the real one does.
standin_systemd_cat() {
  cat >"$tmp/bin/systemd-cat" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >'$tmp/case/systemd-cat.args'
[ "\$1" = -t ] && shift 2
exec "\$@"
EOF
  chmod 755 "$tmp/bin/systemd-cat"
}
launcher_saved=$launcher
for session in x11 xwayland; do
  f=$failures
  setup "journal ($session)"
  standin_systemd_cat
  journal_launcher
  : >"$tmp/case/journal"
  echo 3 >"$tmp/case/pkexec.status"
  launcher=$tmp/case/launcher
  if [[ $session == x11 ]]; then
    run DISPLAY=:5 XAUTHORITY="$tmp/case/Xauthority"
  else
    run DISPLAY=:0 WAYLAND_DISPLAY=wayland-0
    expect_file xhost.log "$(printf '+SI:localuser:root\n-SI:localuser:root')"
  fi
  launcher=$launcher_saved
  expect_status 3
  expect_file pkexec.args "$gui"
  [[ "$(head -n 3 "$tmp/case/systemd-cat.args" 2>/dev/null)" == "$(printf -- '-t\nkivrovpn\nenv')" ]] ||
    fail "systemd-cat got: $(cat "$tmp/case/systemd-cat.args" 2>/dev/null)"
  if [[ $session == x11 ]]; then
    expect_file pkexec.env "$(printf 'DISPLAY=:5\nXAUTHORITY=%s' "$tmp/case/Xauthority")"
  fi
  done_case "$f"
done

# --- no journal socket: the output goes where ours goes
f=$failures
setup "no journal"
standin_systemd_cat
journal_launcher
launcher=$tmp/case/launcher
run DISPLAY=:5 XAUTHORITY="$tmp/case/Xauthority"
launcher=$launcher_saved
expect_status 0
expect_file pkexec.args "$gui"
expect_absent systemd-cat.args
done_case "$f"

# --- already root with a journal: the program itself, through systemd-cat
f=$failures
setup "already root, journal"
echo 0 >"$tmp/case/uid"
standin_systemd_cat
printf '#!/bin/sh\nexit 5\n' >"$tmp/case/gui"
chmod 755 "$tmp/case/gui"
journal_launcher
sed -i "s|^gui=.*|gui='$tmp/case/gui'|" "$tmp/case/launcher"
: >"$tmp/case/journal"
launcher=$tmp/case/launcher
run DISPLAY=:0
launcher=$launcher_saved
expect_status 5
expect_file systemd-cat.args "$(printf -- '-t\nkivrovpn\n%s' "$tmp/case/gui")"
done_case "$f"

# --- pkexec refuses (127): with no polkit agent running, the agent is named
for agent in running missing; do
  f=$failures
  setup "refused, agent $agent"
  cat >"$tmp/bin/pgrep" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >'$tmp/case/pgrep.args'
[ '$agent' = running ]
EOF
  chmod 755 "$tmp/bin/pgrep"
  echo 127 >"$tmp/case/pkexec.status"
  run DISPLAY=:5 XAUTHORITY="$tmp/case/Xauthority"
  expect_status 127
  if [[ $agent == running ]]; then
    expect_stderr "not authorised to run KivroVPN as root"
  else
    expect_stderr "no polkit authentication agent is running, so pkexec cannot ask for the password"
  fi
  [[ "$(head -n 2 "$tmp/case/pgrep.args" 2>/dev/null)" == "$(printf -- '-u\n1000')" ]] ||
    fail "pgrep looked at: $(cat "$tmp/case/pgrep.args" 2>/dev/null)"
  done_case "$f"
done

printf '%d passed, %d failed\n' "$passes" "$failures"
[[ $failures -eq 0 ]]
