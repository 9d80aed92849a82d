#!/usr/bin/env bash
# Throughput through the engine's TUN against the direct veth path in the
# same run: two network namespaces of the script's own joined by a veth pair
# with MTU 9000, iperf3 servers in one, the client in the other, first
# straight over the veth, then through the TUN with the "system" and the
# lwIP ("gvisor") stacks. TCP with 1 and 8 streams, 1,000 TCP flows at once
# (8 clients of 125 streams), and UDP with 8000-byte datagrams. Needs root;
# the machine's own routes are never touched. Each stack runs without and
# with the device's offloads (gso).
# Usage: tun_iperf.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
engine="$(pwd)/$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ip python3
need_engine "$engine"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }

cns="vbc$$"
ons="vbo$$"
ip netns add "$cns"
ip netns add "$ons"
drop_ns() { ip netns del "$cns" 2>/dev/null || true; ip netns del "$ons" 2>/dev/null || true; }
trap 'cleanup; drop_ns' EXIT
ip link add c0 netns "$cns" type veth peer name c1 netns "$ons"
ip -n "$cns" addr add 10.88.0.1/24 dev c0
ip -n "$ons" addr add 10.88.0.2/24 dev c1
for ns in "$cns" "$ons"; do
  ip -n "$ns" link set lo up
done
ip -n "$cns" link set c0 mtu 9000 up
ip -n "$ons" link set c1 mtu 9000 up
ip -n "$cns" route add default via 10.88.0.2

for i in $(seq 0 8); do
  ip netns exec "$ons" iperf3 -s -B 10.88.0.2 -p $((5301 + i)) >"$work/iperf-$i.log" 2>&1 &
  pids+=($!)
done
sleep 1

bits() { python3 -c 'import json,sys; d=json.load(sys.stdin); e=d["end"]; print(int((e.get("sum_received") or e["sum"])["bits_per_second"]))'; }
run() { ip netns exec "$cns" iperf3 -c 10.88.0.2 -t "$seconds" -J "$@" 2>/dev/null; }
tcp1() { run -p 5301 | bits; }
tcp8() { run -p 5301 -P 8 | bits; }
udp() { run -p 5301 -u -b 0 -l 8000 | bits; }
flows() {
  local i total=0 clients=()
  for i in $(seq 1 8); do
    (run -p $((5301 + i)) -P 125 | bits >"$work/flows-$i") &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  for i in $(seq 1 8); do total=$((total + $(cat "$work/flows-$i" 2>/dev/null || echo 0))); done
  echo "$total"
}

declare -A result
measure() {
  local name=$1
  result[$name.tcp1]=$(tcp1 || echo 0)
  result[$name.tcp8]=$(tcp8 || echo 0)
  result[$name.flows]=$(flows || echo 0)
  result[$name.udp]=$(udp || echo 0)
}

measure direct
variants=(system system+gso gvisor gvisor+gso)
for variant in "${variants[@]}"; do
  stack=${variant%+gso}
  gso=false
  [ "$stack" = "$variant" ] || gso=true
  mkdir -p "$work/$variant"
  printf 'log-level: warning\nipv6: false\ntun: {enable: true, stack: %s, gso: %s, mtu: 9000, auto-route: true, auto-detect-interface: true}\nrules:\n  - MATCH,DIRECT\n' \
    "$stack" "$gso" >"$work/$variant/config.yaml"
  ip netns exec "$cns" "$engine" -d "$work/$variant" -f "$work/$variant/config.yaml" >"$work/$variant/engine.log" 2>&1 &
  epid=$!
  for _ in $(seq 100); do ip -n "$cns" link show Orbis >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 1
  measure "$variant"
  kill "$epid"; wait "$epid" 2>/dev/null || true
  sleep 1
done

printf '%-11s %14s %14s %14s %14s\n' path "tcp 1 (Mbit/s)" "tcp 8" "1000 flows" "udp 8000 B"
for p in direct "${variants[@]}"; do
  printf '%-11s %14d %14d %14d %14d\n' "$p" $((result[$p.tcp1] / 1000000)) $((result[$p.tcp8] / 1000000)) \
    $((result[$p.flows] / 1000000)) $((result[$p.udp] / 1000000))
done
for p in "${variants[@]}"; do
  line="$p / direct:"
  for k in tcp1 tcp8 flows udp; do line+=" $k $(ratio "${result[$p.$k]}" "${result[direct.$k]}")"; done
  echo "$line"
done
echo "goals: system >= 0.3, lwIP (gvisor) >= 0.1 of direct; the lwIP stack runs on one thread, which caps its many-stream figures"
