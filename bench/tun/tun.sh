#!/usr/bin/env bash
# Throughput through the engine's TUN (system stack, MATCH,DIRECT) against
# the direct veth path between the same two network namespaces, in one run:
# iperf3 TCP with 1 and 8 streams, 1,000 TCP flows (8 clients of 125), and
# UDP at a fixed offered rate. MTU 9000 on the veth and the TUN. The
# namespaces are the script's own and are removed at its end; nothing of
# this machine's network is touched. Needs root.
# Usage: tun.sh [build dir] [seconds]. UDP_RATE sets the UDP offer (2G).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
udp_rate="${UDP_RATE:-2G}"
engine="${ENGINE:-$build/core/veltrane-core}"
source bench/common.sh
need_tools ip iperf3 python3
need_engine "$engine"
[ "$(id -u)" = 0 ] || { echo "needs root (ip netns)"; exit 1; }

c="vbc$$"
o="vbo$$"
ip netns add "$c"
ip netns add "$o"
gone() {
  cleanup
  ip netns del "$c" 2>/dev/null || true
  ip netns del "$o" 2>/dev/null || true
}
trap gone EXIT
ip link add b0 netns "$c" mtu 9000 type veth peer name b1 netns "$o" mtu 9000
ip -n "$c" addr add 10.78.0.1/24 dev b0
ip -n "$o" addr add 10.78.0.2/24 dev b1
for ns in "$c" "$o"; do ip -n "$ns" link set lo up; done
ip -n "$c" link set b0 up
ip -n "$o" link set b1 up
ip -n "$c" route add default via 10.78.0.2

for p in $(seq 5201 5208); do
  ip netns exec "$o" iperf3 -s -B 10.78.0.2 -p "$p" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 0.5

# run ARGS...: the received rate of one iperf3 client in Gbit/s.
run() {
  ip netns exec "$c" iperf3 -c 10.78.0.2 -t "$seconds" -J "$@" | python3 -c '
import json, sys
d = json.load(sys.stdin)
e = d["end"]
s = e.get("sum_received") or e.get("sum")
print("%.2f" % (s["bits_per_second"] / 1e9))'
}
# flows: 8 clients of 125 streams at once, their rates summed.
flows() {
  local out=()
  for p in $(seq 5201 5208); do
    (run -p "$p" -P 125 >"$work/flows.$p") &
    out+=($!)
  done
  wait "${out[@]}"
  cat "$work"/flows.* | python3 -c 'import sys; print("%.2f" % sum(float(l) for l in sys.stdin))'
}

declare -A direct tun
measure() {
  local -n into=$1
  into[tcp1]=$(run -p 5201)
  into[tcp8]=$(run -p 5201 -P 8)
  into[flows]=$(flows)
  into[udp]=$(run -p 5201 -u -b "$udp_rate" -l 8000)
}
measure direct

cat >"$work/config.yaml" <<CONF
log-level: warning
ipv6: false
tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: true}
rules:
  - MATCH,DIRECT
CONF
ip netns exec "$c" "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  ip -n "$c" link show Orbis >/dev/null 2>&1 && ip -n "$c" rule show | grep -q 'lookup 2022' && break
  sleep 0.1
done
ip -n "$c" route get 10.78.0.2 | grep -q 'dev Orbis' || { echo "the TUN did not come up:"; cat "$work/engine.log"; exit 1; }
measure tun

printf '%-22s %10s %10s %7s\n' case "direct" "tun" ratio
for k in tcp1 tcp8 flows udp; do
  python3 -c "import sys; d, t = float(sys.argv[2]), float(sys.argv[3]); print('%-22s %8.2f G %8.2f G %7.2f' % (sys.argv[1], d, t, t / d if d else 0))" \
    "$k" "${direct[$k]}" "${tun[$k]}"
done
echo "goal: system stack >= 0.3x direct. The lwIP stacks (gvisor, mixed, mips) are not part of this build;"
echo "a TUN configured with them runs the system stack, so there is no lwIP figure yet."
