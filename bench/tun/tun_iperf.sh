#!/usr/bin/env bash
# Throughput through the engine's TUN against the direct veth path in the
# same run: two network namespaces of the script's own joined by a veth pair
# with MTU 9000, iperf3 servers in one, the client in the other, first
# straight over the veth, then through the TUN (MATCH,DIRECT) with each
# stack. TCP with 1 and 8 streams, 1,000 TCP flows at once (8 clients of 125
# streams), and UDP with 8000-byte datagrams at an unlimited offer. Needs
# root; the machine's own routes are never touched.
#
# Each round measures the direct path and then every variant, so each ratio
# compares figures of the same minute; the table gives the medians over the
# rounds. For the lwIP stacks the script reads the lwIP thread's share of a
# core during each TCP case and says when that one thread is the limit.
#
# Usage: tun_iperf.sh [build dir] [seconds]
#   ROUNDS=3                               rounds, medians over them
#   VARIANTS="system system+gso gvisor mixed"   stacks; "+gso" sets gso (segmentation offload)
#   CC=cubic                               the clients' TCP congestion control; "machine"
#                                          leaves the machine's. The direct path is the
#                                          ceiling the stacks are held against: cubic (the
#                                          kernel's default) sends unpaced, where BBR paces
#                                          each stream by its estimate and on this short path
#                                          may hold the direct stream below what the veth
#                                          carries, so that a stack beats it at one stream.
#   SERVER_CPUS, CLIENT_CPUS, ENGINE_CPUS  taskset lists for the iperf3 servers, the
#                                          clients and the engine (unset: not pinned)
set -euo pipefail
cd "$(dirname "$0")/../.."
CC="${CC:-cubic}"
[ "$CC" != machine ] || CC=
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
read -r -a variants <<<"${VARIANTS:-system system+gso gvisor mixed}"
engine="$(pwd)/$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ip python3
need_engine "$engine"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }

pin() { local cpus=$1; shift; if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi; }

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

on=()
[ -z "${SERVER_CPUS:-}" ] || on=(taskset -c "$SERVER_CPUS")
for i in $(seq 0 8); do
  "${on[@]}" ip netns exec "$ons" iperf3 -s -B 10.88.0.2 -p $((5301 + i)) >"$work/iperf-$i.log" 2>&1 &
  pids+=($!)
done
for i in $(seq 0 8); do
  for _ in $(seq 100); do ip netns exec "$ons" ss -ltn | grep -q "10.88.0.2:$((5301 + i))" && break; sleep 0.1; done
done

bits() { python3 -c 'import json,sys; d=json.load(sys.stdin); e=d["end"]; print(int((e.get("sum_received") or e["sum"])["bits_per_second"]))'; }
# A server still busy with the last test refuses the next one for a moment: tried again.
run() {
  local out
  for _ in 1 2 3; do
    if out=$(pin "${CLIENT_CPUS:-}" timeout $((seconds + 30)) ip netns exec "$cns" iperf3 -c 10.88.0.2 -t "$seconds" ${CC:+-C "$CC"} -J "$@" 2>/dev/null) &&
      bits <<<"$out" 2>/dev/null; then
      return
    fi
    sleep 0.5
  done
  echo 0
}
flows() {
  local i total=0 clients=()
  for i in $(seq 1 8); do
    (run -p $((5301 + i)) -P 125 >"$work/flows-$i") &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  for i in $(seq 1 8); do total=$((total + $(cat "$work/flows-$i" 2>/dev/null || echo 0))); done
  echo "$total"
}

# CPU ticks of the engine's lwIP thread (0 when it has none).
lwip_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    if [ "$(cat "$t/comm" 2>/dev/null)" = tun-lwip ]; then
      awk '{print $14 + $15}' "$t/stat"
      return
    fi
  done
  echo 0
}
hz=$(getconf CLK_TCK)

declare -A result lwip
# measure PATH ROUND [ENGINE PID]: every case; with a pid, the lwIP thread's
# share of one core in each TCP case.
measure() {
  local name=$1 r=$2 epid=${3:-} k t0 t1 s0 s1
  for k in tcp1 tcp8 flows udp; do
    t0=$(date +%s.%N)
    s0=$([ -n "$epid" ] && lwip_ticks "$epid" || echo 0)
    case $k in
      tcp1) result[$name.$k.$r]=$(run -p 5301) ;;
      tcp8) result[$name.$k.$r]=$(run -p 5301 -P 8) ;;
      flows) result[$name.$k.$r]=$(flows) ;;
      udp) result[$name.$k.$r]=$(run -p 5301 -u -b 0 -l 8000) ;;
    esac
    s1=$([ -n "$epid" ] && lwip_ticks "$epid" || echo 0)
    t1=$(date +%s.%N)
    lwip[$name.$k.$r]=$(python3 -c "print(round(($s1 - $s0) / $hz / ($t1 - $t0) * 100))")
  done
}

start_engine() {
  local variant=$1 stack=${1%+gso} gso=false
  [ "$stack" = "$variant" ] || gso=true
  mkdir -p "$work/$variant"
  printf 'log-level: warning\nipv6: false\ntun: {enable: true, stack: %s, gso: %s, mtu: 9000, auto-route: true, auto-detect-interface: true}\nrules:\n  - MATCH,DIRECT\n' \
    "$stack" "$gso" >"$work/$variant/config.yaml"
  local on=()
  [ -z "${ENGINE_CPUS:-}" ] || on=(taskset -c "$ENGINE_CPUS")
  # A plain command in the background: taskset and ip netns exec both exec, so $! is the engine.
  "${on[@]}" ip netns exec "$cns" "$engine" -d "$work/$variant" -f "$work/$variant/config.yaml" \
    >>"$work/$variant/engine.log" 2>&1 &
  epid=$!
  for _ in $(seq 200); do
    ip -n "$cns" route get 10.88.0.2 2>/dev/null | grep -q 'dev Orbis' && return
    sleep 0.1
  done
  echo "the TUN of $variant did not come up:"
  cat "$work/$variant/engine.log"
  exit 1
}

cases=(tcp1 tcp8 flows udp)
for r in $(seq "$rounds"); do
  measure direct "$r"
  for variant in "${variants[@]}"; do
    start_engine "$variant"
    measure "$variant" "$r" "$epid"
    kill "$epid"
    wait "$epid" 2>/dev/null || true
    for _ in $(seq 100); do ip -n "$cns" link show Orbis >/dev/null 2>&1 || break; sleep 0.1; done
    ! ip -n "$cns" link show Orbis >/dev/null 2>&1 || { echo "the engine of $variant did not stop"; exit 1; }
  done
done

med() { median "$@"; }
cc=${CC:-$(ip netns exec "$cns" sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo unknown)}
echo "clients' TCP congestion control: $cc$([ -n "$CC" ] || echo " (the machine's)")"
[ "$cc" != bbr ] || echo "  bbr paces the direct path's one stream below the veth's rate: CC=cubic compares against it unpaced"
printf '%-12s %14s %14s %14s %14s\n' "path (Mbit/s)" "tcp 1" "tcp 8" "1000 flows" "udp 8000 B"
for p in direct "${variants[@]}"; do
  line=$(printf '%-12s' "$p")
  for k in "${cases[@]}"; do
    vals=()
    for r in $(seq "$rounds"); do vals+=("$((result[$p.$k.$r] / 1000000))"); done
    line+=$(printf ' %14.0f' "$(med "${vals[@]}")")
  done
  echo "$line"
done
echo "ratios to direct: the median of the $rounds rounds' own ratios (lowest-highest)"
for p in "${variants[@]}"; do
  line=$(printf '%-12s' "$p")
  for k in "${cases[@]}"; do
    vals=()
    for r in $(seq "$rounds"); do vals+=("$(ratio "${result[$p.$k.$r]}" "${result[direct.$k.$r]}")"); done
    line+=" $k $(med "${vals[@]}") ($(printf '%s\n' "${vals[@]}" | sort -n | head -1)-$(printf '%s\n' "${vals[@]}" | sort -n | tail -1))"
  done
  echo "$line"
done
for p in "${variants[@]}"; do
  case ${p%+gso} in gvisor | mips) ;; *) continue ;; esac
  line="$p: lwIP thread's share of one core:"
  capped=()
  for k in tcp1 tcp8 flows; do
    vals=()
    for r in $(seq "$rounds"); do vals+=("${lwip[$p.$k.$r]}"); done
    share=$(med "${vals[@]}")
    line+=" $k ${share}%"
    python3 -c "import sys; sys.exit(0 if float('$share') >= 90 else 1)" && capped+=("$k")
  done
  echo "$line"
  [ "${#capped[@]}" -eq 0 ] || echo "  the one lwIP thread is busy all the time in ${capped[*]}: that thread caps these figures"
done
# ratio_of PATH CASE: the median of the rounds' own ratios to direct.
ratio_of() {
  local vals=() r
  for r in $(seq "$rounds"); do vals+=("$(ratio "${result[$1.$2.$r]}" "${result[direct.$2.$r]}")"); done
  med "${vals[@]}"
}
# Goals: the system stack at 0.3x direct; every lwIP case at 0.1x (mixed
# keeps TCP in the kernel); lwIP's 8 streams at least its 1-stream ratio,
# so its one thread is no cap on streams the direct path runs side by side.
for p in "${variants[@]}"; do
  case ${p%+gso} in
    system) goal "$p tcp1 / direct" "$(ratio_of "$p" tcp1)" 0.3 ;;
    gvisor | mips)
      for k in "${cases[@]}"; do goal "$p $k / direct" "$(ratio_of "$p" "$k")" 0.1; done
      goal "$p tcp8 / direct, against its tcp1 ratio" "$(ratio_of "$p" tcp8)" "$(ratio_of "$p" tcp1)"
      ;;
  esac
done
