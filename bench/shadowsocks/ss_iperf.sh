#!/usr/bin/env bash
# Shadowsocks client throughput: iperf3 through an engine tunnel port and
# the "ss" outbound to ss-server, against iperf3 through ss-tunnel (ss-local's
# forwarding mode) to the same ss-server, in the same run, per method. TCP
# in both directions, then UDP packets per second with 1200-byte datagrams.
# Usage: ss_iperf.sh [build dir] [seconds]; prints the figures and the
# engine's ratio to ss-tunnel, against the goal of 1.2. One ss-server
# process limits both paths alike (both clients reach its ceiling);
# SERVERS=n runs n of them on one port (SO_REUSEPORT) and STREAMS=n runs n
# parallel TCP streams, so the client side is what gets measured (pin the
# servers to n cores of their own and each client to one core);
# ROUNDS=n measures UDP n times and prints the median ratio (STREAMS
# applies to it too: n flows, each its own NAT entry and server socket);
# UDP_ONLY=1 skips the TCP tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
servers="${SERVERS:-1}"
streams="${STREAMS:-1}"
rounds="${ROUNDS:-1}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel python3
need_engine "$engine"

methods=(aes-128-gcm aes-256-gcm chacha20-ietf-poly1305)
iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)

declare -A server engine_port tunnel_port
proxies="proxies:"
tunnels="tunnels:"
for m in "${methods[@]}"; do
  server[$m]=$(free_port)
  for ((i = 0; i < servers; i++)); do
    ss-server -s 127.0.0.1 -p "${server[$m]}" -k "bench-$m" -m "$m" -u --reuse-port >"$work/ss-$m-$i.log" 2>&1 &
    pids+=($!)
  done
  # iperf3 sends its UDP test to the port of its control stream: each
  # forwarder takes TCP and UDP on one port.
  engine_port[$m]=$(free_port)
  tunnel_port[$m]=$(free_port)
  proxies+=$'\n'"  - {name: $m, type: ss, server: 127.0.0.1, port: ${server[$m]}, cipher: $m, password: bench-$m, udp: true}"
  tunnels+=$'\n'"  - tcp/udp,127.0.0.1:${engine_port[$m]},127.0.0.1:$iperf,$m"
  ss-tunnel -s 127.0.0.1 -p "${server[$m]}" -b 127.0.0.1 -l "${tunnel_port[$m]}" -k "bench-$m" -m "$m" -u \
    -L "127.0.0.1:$iperf" >"$work/tunnel-$m.log" 2>&1 &
  pids+=($!)
done
printf 'log-level: warning\n%s\n%s\nrules:\n  - MATCH,DIRECT\n' "$proxies" "$tunnels" >"$work/config.yaml"
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
for m in "${methods[@]}"; do wait_port "${engine_port[$m]}"; wait_port "${tunnel_port[$m]}"; done

# Datagrams per second that arrive at the server, 1200-byte datagrams sent
# as fast as the sender goes.
udp_rate() {
  local port=$1
  for _ in 1 2 3 4 5; do
    if out=$(iperf3 -c 127.0.0.1 -p "$port" -u -b 0 -l 1200 -t "$seconds" -P "$streams" -J 2>/dev/null); then
      python3 -c '
import json, sys
e = json.load(sys.stdin)["end"]["sum"]
print(int((e["packets"] - e["lost_packets"]) / e["seconds"]))' <<<"$out"
      return
    fi
    sleep 0.5
  done
  echo 0
}

goals=()
printf '%-24s %-9s %14s %14s %7s\n' method test engine ss-tunnel ratio
for m in "${methods[@]}"; do
  for dir in up down; do
    [ -n "${UDP_ONLY:-}" ] && break
    extra=""; [ "$dir" = down ] && extra="-R"
    e=$(iperf_tcp_rate "${engine_port[$m]}" "$seconds" -P "$streams" $extra)
    t=$(iperf_tcp_rate "${tunnel_port[$m]}" "$seconds" -P "$streams" $extra)
    r=$(ratio "$e" "$t")
    goals+=("$m tcp-$dir / ss-tunnel|$r")
    printf '%-24s %-9s %11d Mb %11d Mb %7s\n' "$m" "tcp-$dir" "$((e / 1000000))" "$((t / 1000000))" "$r"
  done
  # Datagram rates swing from run to run: each of $rounds rounds measures
  # both paths back to back, and the median ratio is the figure.
  rs=""
  for _ in $(seq "$rounds"); do
    e=$(udp_rate "${engine_port[$m]}")
    t=$(udp_rate "${tunnel_port[$m]}")
    r=$(ratio "$e" "$t")
    rs+=" $r"
    printf '%-24s %-9s %10d pps %10d pps %7s\n' "$m" "udp-1200" "$e" "$t" "$r"
  done
  [ "$rounds" -gt 1 ] && printf '%-24s %-9s %29s %7s\n' "$m" "udp-1200" "median of $rounds" "$(median $rs)"
  goals+=("$m udp-1200 / ss-tunnel|$(median $rs)")
done

# The goal is the engine's client at 1.2 times ss-tunnel's speed: a measure
# of the clients when the servers are not the limit (SERVERS and STREAMS
# above 1, the servers on cores of their own).
[ "$servers" -gt 1 ] || echo "one ss-server: both clients reach its ceiling; SERVERS=4 STREAMS=4 measures the clients"
for g in "${goals[@]}"; do goal "${g%|*}" "${g##*|}" 1.2; done
