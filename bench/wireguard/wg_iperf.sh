#!/usr/bin/env bash
# TCP throughput through the engine's wireguard outbound against the path
# between two wireguard-go instances, in the same run. Two network
# namespaces of the script's own joined by a veth pair: in "server",
# wireguard-go (10.0.0.1) with an iperf3 server behind it; in "client", a
# second wireguard-go (10.0.0.3, kernel TCP at both ends: the reference)
# and the engine, whose tunnel port carries iperf3 through the outbound
# (10.0.0.2) to the same server. 1 and 8 streams, each round measuring
# both paths, medians over the rounds. Needs root; the machine's own
# routes are never touched.
#
# The outbound carries its TCP in the engine's user-space stack, the
# wireguard-go pair in the kernel's. Each round also measures that stack
# alone: the client's TCP to a second server address over the veth
# through a TUN of the engine with the user-space stack ("gvisor": lwIP
# terminates it), against the same route through the TUN with the
# "system" stack (the kernel terminates it).
#
# Usage: wg_iperf.sh [build dir] [seconds]
#   ROUNDS=3      rounds
#   WG_CPUS, ENGINE_CPUS, IPERF_CPUS  taskset lists (unset: not pinned)
# On the shared machine: WG_CPUS=0 ENGINE_CPUS=1 IPERF_CPUS=2 flock /tmp/bench.lock bench/wireguard/wg_iperf.sh build-rel
# The last line counts the datagrams dropped for full socket buffers in
# each namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
engine="$(pwd)/$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ip python3 wireguard-go wg
need_engine "$engine"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }

veth_namespaces wb 10.99.0

key() { wg genkey; }
spriv=$(key); cpriv=$(key); epriv=$(key)
spub=$(wg pubkey <<<"$spriv"); cpub=$(wg pubkey <<<"$cpriv"); epub=$(wg pubkey <<<"$epriv")
echo "$spriv" >"$work/s.key"
echo "$cpriv" >"$work/c.key"
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
wgs="wbs$(($$ % 10000))"
wgc="wbc$(($$ % 10000))"
inns "$sns" "${WG_CPUS:-}" wireguard-go -f "$wgs" >/dev/null 2>&1 &
pids+=($!)
inns "$cns" "${WG_CPUS:-}" wireguard-go -f "$wgc" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "/var/run/wireguard/$wgs.sock" ] && [ -S "/var/run/wireguard/$wgc.sock" ] && break; sleep 0.1; done
trap 'cleanup; rm -f "/var/run/wireguard/$wgs.sock" "/var/run/wireguard/$wgc.sock"; drop_ns' EXIT
S wg set "$wgs" listen-port 51820 private-key "$work/s.key" \
  peer "$cpub" allowed-ips 10.0.0.3/32 peer "$epub" allowed-ips 10.0.0.2/32
C wg set "$wgc" private-key "$work/c.key" peer "$spub" endpoint 10.99.0.1:51820 allowed-ips 10.0.0.1/32
S ip addr add 10.0.0.1/24 dev "$wgs"
C ip addr add 10.0.0.3/24 dev "$wgc"
S ip link set "$wgs" mtu 1420 up
C ip link set "$wgc" mtu 1420 up
S ip addr add 10.99.0.5/24 dev s0

inns "$sns" "${IPERF_CPUS:-}" iperf3 -s -B 10.0.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
inns "$sns" "${IPERF_CPUS:-}" iperf3 -s -B 10.99.0.5 -p 5202 >/dev/null 2>&1 &
pids+=($!)
tport=15201
mkdir -p "$work/home"
cat >"$work/home/config.yaml" <<CONF
log-level: warning
mixed-port: 17890
proxies:
  - {name: wg, type: wireguard, server: 10.99.0.1, port: 51820, private-key: "$epriv", public-key: "$spub", ip: 10.0.0.2, udp: true}
tunnels:
  - tcp,127.0.0.1:$tport,10.0.0.1:5201,wg
rules:
  - MATCH,wg
CONF
inns "$cns" "${ENGINE_CPUS:-}" "$engine" -d "$work/home" -f "$work/home/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do C bash -c "exec 3<>/dev/tcp/127.0.0.1/17890" 2>/dev/null && break; sleep 0.1; done

# rate HOST PORT STREAMS: bits per second received, 0 when every try failed.
rate() {
  local out
  for _ in 1 2 3 4 5; do
    if out=$(inns "$cns" "${IPERF_CPUS:-}" iperf3 -c "$1" -p "$2" -P "$3" -t "$seconds" -J 2>/dev/null) &&
      python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$out" 2>/dev/null; then
      return
    fi
    sleep 0.5
  done
  echo 0
}

# tun_rate STACK: the TUN engine with STACK started, 1 and 8 streams to
# 10.99.0.5 through it into got[STACK1] and got[STACK8], the engine stopped.
tundev="wbt$(($$ % 10000))"
tun_rate() {
  local stack=$1 dir="$work/tun-$1" epid streams
  mkdir -p "$dir"
  printf 'log-level: warning\nipv6: false\ntun: {enable: true, device: %s, stack: %s, mtu: 1420, auto-route: true, route-address: [10.99.0.5/32], auto-detect-interface: true}\nrules:\n  - MATCH,DIRECT\n' \
    "$tundev" "$stack" >"$dir/config.yaml"
  inns "$cns" "${ENGINE_CPUS:-}" "$engine" -d "$dir" -f "$dir/config.yaml" >>"$dir/engine.log" 2>&1 &
  epid=$!
  for _ in $(seq 200); do C ip route get 10.99.0.5 2>/dev/null | grep -q "dev $tundev" && break; sleep 0.1; done
  C ip route get 10.99.0.5 | grep -q "dev $tundev" || { echo "the TUN ($stack) did not come up:"; cat "$dir/engine.log"; exit 1; }
  for streams in 1 8; do got["$stack$streams"]=$(rate 10.99.0.5 5202 "$streams"); done
  kill "$epid"
  wait "$epid" 2>/dev/null || true
  for _ in $(seq 100); do C ip link show "$tundev" >/dev/null 2>&1 || break; sleep 0.1; done
}

declare -A got
for r in $(seq "$rounds"); do
  for streams in 1 8; do
    ref=$(rate 10.0.0.1 5201 "$streams")
    ours=$(rate 127.0.0.1 "$tport" "$streams")
    got["ref$streams"]+=" $ref"
    got["ours$streams"]+=" $ours"
    got["ratio$streams"]+=" $(ratio "$ours" "$ref")"
    echo "round $r, $streams stream(s): wireguard-go pair $((ref / 1000000)) Mbit/s, outbound $((ours / 1000000)) Mbit/s"
  done
  tun_rate system
  tun_rate gvisor
  for streams in 1 8; do
    k=${got["system$streams"]} u=${got["gvisor$streams"]}
    got["kern$streams"]+=" $k"
    got["user$streams"]+=" $u"
    got["stack$streams"]+=" $(ratio "$u" "$k")"
    echo "round $r, $streams stream(s): TUN kernel stack $((k / 1000000)) Mbit/s, user-space stack $((u / 1000000)) Mbit/s"
  done
done
echo
echo "| streams | wireguard-go pair Mbit/s | outbound Mbit/s | ratio |"
echo "|---|---|---|---|"
for streams in 1 8; do
  # shellcheck disable=SC2086
  echo "| $streams | $(median ${got["ref$streams"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["ours$streams"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["ratio$streams"]}) |"
done
echo
echo "The user-space stack alone, no WireGuard (a TUN of the engine, 10.99.0.5 over the veth):"
echo "| streams | kernel TUN path (system) Mbit/s | user-space stack (gvisor) Mbit/s | ratio |"
echo "|---|---|---|---|"
for streams in 1 8; do
  # shellcheck disable=SC2086
  echo "| $streams | $(median ${got["kern$streams"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["user$streams"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["stack$streams"]}) |"
done
echo
# shellcheck disable=SC2086
goal "outbound / wireguard-go pair, 1 stream" "$(median ${got[ratio1]})" 0.5
# Datagrams the kernel dropped for full socket buffers, per namespace: a
# loss here costs the inner TCP a retransmission.
udp_drops() { ip netns exec "$1" awk '/^Udp:/ { if (n++) print $6 }' /proc/net/snmp; }
echo
echo "UDP receive-buffer drops: client side $(udp_drops "$cns"), server side $(udp_drops "$sns")"
