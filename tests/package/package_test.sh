#!/usr/bin/env bash
# The Debian package of an already built tree: scripts/package --from BUILD
# (CPack, then lintian, desktop-file-validate and appstreamcli, which must
# pass), then the .deb unpacked with dpkg-deb -x and checked: every file in
# place and nothing else, every ELF's libraries resolve, the unit, the D-Bus
# policy and the polkit action name the service and each other, the
# maintainer scripts enable and start the unit and stop it on removal (run
# with stand-ins for the systemd helpers), the icons have their sizes.
# Exit 77 (skipped) when the tools are missing: scripts/bootstrap installs them.
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "${1:?usage: package_test.sh SOURCE_DIR BUILD_DIR}")
build=$(realpath "${2:?usage: package_test.sh SOURCE_DIR BUILD_DIR}")

for tool in lintian desktop-file-validate appstreamcli dpkg-deb cpack ldd rsvg-convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/bootstrap installs the package tools)"
    exit 77
  fi
done

tmp=$(mktemp -d /tmp/kivro-package-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

if ! "$src/scripts/package" --from "$build" --out "$tmp/out" >"$tmp/package.log" 2>&1; then
  cat "$tmp/package.log"
  echo "FAIL: scripts/package failed"
  exit 1
fi
cat "$tmp/package.log"
for line in "lintian: no errors" "desktop-file-validate: passed" "appstreamcli: passed"; do
  grep -qF "package: $line" "$tmp/package.log" || fail "scripts/package did not report '$line'"
done

version=$(sed -n 's/^project(kivrovpn-tarsel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$tmp/out/kivrovpn_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || {
  ls "$tmp/out"
  echo "FAIL: no $deb"
  exit 1
}

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kivrovpn ]] || fail "Package is $(field Package)"
[[ $(field Section) == net ]] || fail "Section is $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Description) == *$'\n'* ]] || fail "no long description"
depends=$(field Depends)
for dep in iproute2 iptables dbus "polkitd | policykit-1" fonts-noto-core fonts-noto-color-emoji libc6 libqt6widgets6 libssl3; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

# --- the files: exactly these, owned by root
root=$tmp/root
dpkg-deb -x "$deb" "$root"
id=net.kivrovpn.Tarsel
expected=(
  /usr/bin/kivrovpn
  /usr/bin/kivrovpn-tunnel
  /usr/lib/systemd/system/kivrovpn.service
  /usr/libexec/kivrovpn/kivrovpn-dev-account
  /usr/libexec/kivrovpn/kivrovpn-gui
  /usr/libexec/kivrovpn/kivrovpn-server
  /usr/libexec/kivrovpn/kivrovpn-service
  /usr/share/dbus-1/system.d/net.kivrovpn.Tarsel1.conf
  "/usr/share/applications/$id.desktop"
  /usr/share/doc/kivrovpn/changelog.gz
  /usr/share/doc/kivrovpn/copyright
  "/usr/share/icons/hicolor/scalable/apps/$id.svg"
  /usr/share/man/man1/kivrovpn-tunnel.1.gz
  /usr/share/man/man1/kivrovpn.1.gz
  "/usr/share/metainfo/$id.metainfo.xml"
  "/usr/share/polkit-1/actions/$id.policy"
)
sizes=(16 24 32 48 64 128 256 512)
for s in "${sizes[@]}"; do expected+=("/usr/share/icons/hicolor/${s}x$s/apps/$id.png"); done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort) ||
  fail "the package's files differ from the list (< expected, > found)"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print }' | grep . && fail "files not owned by root/root"
for f in /usr/bin/kivrovpn /usr/bin/kivrovpn-tunnel /usr/libexec/kivrovpn/kivrovpn-service; do
  [[ -x $root$f ]] || fail "$f is not executable"
done

# --- every ELF file: its libraries resolve on this system
elves=0
while IFS= read -r -d '' f; do
  [[ $(head -c 4 "$f") == $'\x7fELF' ]] || continue
  elves=$((elves + 1))
  if ldd "$f" | grep -q "not found"; then
    fail "${f#"$root"}: $(ldd "$f" | grep "not found" | tr -s ' \t' ' ')"
  fi
done < <(find "$root" -type f -print0)
[[ $elves -eq 5 ]] || fail "$elves ELF files, expected 5"
[[ $(readlink "$root/usr/bin/kivrovpn") == ../libexec/kivrovpn/kivrovpn-gui ]] ||
  fail "/usr/bin/kivrovpn does not start the window: $(readlink "$root/usr/bin/kivrovpn")"

# --- the unit, the bus policy and the polkit action name the service and each other
service=/usr/libexec/kivrovpn/kivrovpn-service
unit=$root/usr/lib/systemd/system/kivrovpn.service
grep -qx "ExecStart=$service" "$unit" || fail "the unit does not start $service"
for line in Type=dbus BusName=net.kivrovpn.Tarsel1 Restart=on-failure RuntimeDirectory=kivrovpn \
  RuntimeDirectoryMode=0700 ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateTmp=yes \
  WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^CapabilityBoundingSet=CAP_NET_ADMIN' "$unit" || fail "the unit's capabilities are not bounded"
# A restart of the bus, passed on as a stop, would open the host.
grep -Eq '^(Requires|BindsTo|PartOf)=.*dbus' "$unit" && fail "the unit is stopped with the bus"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" 2>&1 | grep -v "kivrovpn-service.*No such file\|is not executable" | grep . &&
    fail "systemd-analyze verify finds faults in the unit"
fi
buspolicy=$root/usr/share/dbus-1/system.d/net.kivrovpn.Tarsel1.conf
grep -A1 -F '<policy user="root">' "$buspolicy" | grep -qF '<allow own="net.kivrovpn.Tarsel1"/>' ||
  fail "the bus policy does not let root own the name"
grep -q 'allow own=' <(sed -n '/context="default"/,/<\/policy>/p' "$buspolicy") && fail "the bus policy lets anyone own the name"
policy=$root/usr/share/polkit-1/actions/$id.policy
grep -qF "<action id=\"$id.control\">" "$policy" || fail "the policy has no action $id.control"
grep -qF '<allow_active>yes</allow_active>' "$policy" || fail "the active session needs a password"
for kind in any inactive; do
  grep -qF "<allow_$kind>auth_admin_keep</allow_$kind>" "$policy" || fail "allow_$kind is not auth_admin_keep"
done
grep -q 'exec.path' "$policy" && fail "the policy still lets a program run as root"

# --- the maintainer scripts, with stand-ins that record what they were asked
stubs=$tmp/stubs
mkdir -p "$stubs" "$tmp/control"
dpkg-deb -e "$deb" "$tmp/control"
for tool in deb-systemd-helper deb-systemd-invoke systemctl kivrovpn-service; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$tmp/calls" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
# The scripts ask systemd only where it runs (/run/systemd/system): the
# copies run here see a folder of the test's own in its place, and one in
# place of the service's records (/run/kivrovpn), and a stand-in for the
# service's own clean-up, which would act on this host's routes.
mkdir -p "$tmp/systemd"
maint() { # script args...: what it asked, one call a line
  : >"$tmp/calls"
  sed "s|/run/systemd/system|$tmp/systemd|g; s|/run/kivrovpn|$tmp/kivrovpn|g; s|/usr/libexec/kivrovpn/kivrovpn-service|$stubs/kivrovpn-service|g" \
    "$tmp/control/$1" >"$tmp/$1.here"
  PATH=$stubs:$PATH sh "$tmp/$1.here" "${@:2}" || fail "$1 $* failed"
  cat "$tmp/calls"
}
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "no executable $script"
done
calls=$(maint postinst configure)
[[ $calls == *"deb-systemd-helper enable kivrovpn.service"* ]] || fail "postinst does not enable the unit: $calls"
[[ $calls == *"deb-systemd-invoke start kivrovpn.service"* ]] || fail "postinst does not start the unit: $calls"
calls=$(maint postinst configure 4.0.0)
[[ $calls == *"deb-systemd-invoke restart kivrovpn.service"* ]] || fail "an upgrade does not restart the unit: $calls"
mkdir -p "$tmp/kivrovpn"
touch "$tmp/kivrovpn/tunnel-netns-1" "$tmp/kivrovpn/panel-netns-1" "$tmp/kivrovpn/netns-1-ipv4"
calls=$(maint prerm remove)
[[ $calls == *"deb-systemd-invoke stop kivrovpn.service"* ]] || fail "prerm remove does not stop the service: $calls"
[[ $calls == *"deb-systemd-invoke stop kivrovpn.service"*"kivrovpn-service --clean-up"* ]] ||
  fail "prerm remove does not clean up after a killed service, after the stop: $calls"
[[ ! -e $tmp/kivrovpn/tunnel-netns-1 && ! -e $tmp/kivrovpn/panel-netns-1 ]] ||
  fail "prerm remove keeps what the user asked for: a later install would bring the tunnel back"
[[ -e $tmp/kivrovpn/netns-1-ipv4 ]] || fail "prerm remove took the kill switch's record of the host's tables"
calls=$(maint prerm upgrade 4.0.1)
[[ $calls != *stop* && $calls != *clean-up* ]] || fail "prerm upgrade stops the service: $calls"
calls=$(maint postrm purge)
[[ $calls == *"deb-systemd-helper purge kivrovpn.service"* ]] || fail "postrm purge leaves the unit's state: $calls"

desktop=$root/usr/share/applications/$id.desktop
grep -qx 'Exec=kivrovpn' "$desktop" || fail "the menu entry does not start the window"
grep -qx "Icon=$id" "$desktop" || fail "the menu entry's icon is not $id"
grep -qx 'Name=KivroVPN' "$desktop" || fail "the menu entry is not named KivroVPN"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$root/usr/share/metainfo/$id.metainfo.xml" ||
  fail "the metainfo does not launch the menu entry"

# --- the PNG icons have their sizes (width and height from the IHDR chunk)
for s in "${sizes[@]}"; do
  png=$root/usr/share/icons/hicolor/${s}x$s/apps/$id.png
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ printf "%d %d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }')
  [[ $dims == "$s $s" ]] || fail "${s}x$s icon is $dims"
done

# --- no test or demo tools, nothing outside /usr
(cd "$root" && find . -mindepth 1 -maxdepth 1) | grep -vx './usr' && fail "files outside /usr"
[[ ! -e $root/usr/local ]] || fail "files under /usr/local"

if [[ $failures -gt 0 ]]; then
  echo "$failures checks failed"
  exit 1
fi
echo "package checks passed: $(basename "$deb"), $(find "$root" -type f | wc -l) files"
