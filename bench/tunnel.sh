#!/usr/bin/env bash
# Throughput, latency, bring-up, CPU and memory of our tunnel beside the
# peer tunnels, measured in the same run by the shared peers.sh harness, then
# one ratio line per figure: ours / each peer.
#
#   bench/tunnel.sh                       kivrovpn, wireguard-go, openvpn-chacha
#   RUNS=1 DURATION=3 bench/tunnel.sh     a quick look
#   REPEAT=2 bench/tunnel.sh              A B C A B C, compare medians
#   bench/tunnel.sh ratios FILE           the ratio lines again from saved RESULT lines
#   BEFORE_BIN=DIR bench/tunnel.sh        also the kivrovpn-server and kivrovpn-tunnel in DIR
#                                         (say, a build of an older commit) as mode
#                                         kivrovpn-before, in the same run: before/after ratios
#
# Needs root (namespaces, TUN). PEERS_SH names the harness (default
# ../shared/bench/peers.sh beside this checkout).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
peers=${PEERS_SH:-$top/../shared/bench/peers.sh}
out=$top/build/bench
mkdir -p "$out"

ratios() {
  awk '
    $1 == "RESULT" {
      mode = ""; ok = 0; noisy = 0
      for (i = 2; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "mode") mode = kv[2]
        if (kv[1] == "status" && kv[2] == "ok") ok = 1
        if (kv[1] == "noisy" && kv[2] == "1") noisy = 1
        val[i] = kv[2]; key[i] = kv[1]
      }
      if (!ok || noisy) next
      for (i = 2; i <= NF; i++) if (val[i] ~ /^[0-9.]+$/) { n = ++cnt[mode, key[i]]; v[mode, key[i], n] = val[i] }
      modes[mode] = 1
    }
    function median(m, k,    n, i, j, t, a) {
      n = cnt[m, k]; if (n == 0) return ""
      for (i = 1; i <= n; i++) a[i] = v[m, k, i] + 0
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      split("fwd_mbps:higher rev_mbps:higher ping_avg_ms:lower bringup_ms:lower cli_cpu_s_per_gb:lower cli_rss_kb:lower", figs, " ")
      if (!("kivrovpn" in modes)) { print "no clean kivrovpn result"; exit 1 }
      for (f = 1; f in figs; f++) {
        split(figs[f], fk, ":")
        ours = median("kivrovpn", fk[1])
        for (m in modes) {
          if (m == "kivrovpn" || m == "direct") continue
          peer = median(m, fk[1])
          if (ours == "" || peer == "" || peer == 0) continue
          printf "ratio %-17s kivrovpn/%-15s %6.2f  (ours %s, peer %s; %s is better)\n", fk[1], m, ours / peer, ours, peer, fk[2]
        }
      }
    }' "$@"
}

if [[ ${1:-} == ratios ]]; then
  shift
  ratios "$@"
  exit
fi

[[ $(id -u) -eq 0 ]] || { echo "bench/tunnel.sh needs root (namespaces, TUN)" >&2; exit 1; }
[[ -x $peers ]] || { echo "peer harness not found: $peers (set PEERS_SH)" >&2; exit 1; }
"$top/scripts/bootstrap"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$top/build" kivrovpn-server kivrovpn-tunnel >/dev/null

modes=("$@")
[[ ${#modes[@]} -gt 0 ]] || modes=(kivrovpn wireguard-go openvpn-chacha)
stamp=$(date +%Y%m%d-%H%M%S)
results=$out/tunnel-$stamp.txt
extra=${EXTRA_MODES:-}
if [[ -n ${BEFORE_BIN:-} ]]; then
  before=$(cd "$BEFORE_BIN" && pwd)
  printf 'mode_kivrovpn_before() { KIVRO_BIN=%q mode_kivrovpn; }\n' "$before" >"$out/before-mode.sh"
  extra=${extra:+$extra:}$out/before-mode.sh
  modes=("${modes[0]}" kivrovpn-before "${modes[@]:1}")
fi
KIVRO_BIN=$top/build/bin EXTRA_MODES=$extra RESULTS=$results "$peers" "${modes[@]}" | tee "$out/tunnel-$stamp.log"
echo
ratios "$results"
echo "RESULT lines: $results"
