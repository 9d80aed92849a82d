#!/usr/bin/env bash
# ShadowsocksR client throughput with obfs "plain" and protocol "origin"
# (classic stream Shadowsocks): iperf3 through an engine tunnel port and the
# "ssr" outbound to ss-server, against iperf3 through ss-tunnel to the same
# ss-server, in the same run, TCP in both directions.
# Usage: ssr_iperf.sh [build dir] [seconds]; prints the figures and the
# engine's ratio to ss-tunnel.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel python3
need_engine "$engine"

cipher=aes-256-cfb
iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
server=$(free_port)
ss-server -s 127.0.0.1 -p "$server" -k bench-ssr -m "$cipher" >"$work/ss.log" 2>&1 &
pids+=($!)
engine_port=$(free_port)
tunnel_port=$(free_port)
ss-tunnel -s 127.0.0.1 -p "$server" -b 127.0.0.1 -l "$tunnel_port" -k bench-ssr -m "$cipher" \
  -L "127.0.0.1:$iperf" >"$work/tunnel.log" 2>&1 &
pids+=($!)
cat >"$work/config.yaml" <<YAML
log-level: warning
proxies:
  - {name: ssr, type: ssr, server: 127.0.0.1, port: $server, cipher: $cipher, password: bench-ssr, obfs: plain, protocol: origin}
tunnels:
  - tcp,127.0.0.1:$engine_port,127.0.0.1:$iperf,ssr
rules:
  - MATCH,DIRECT
YAML
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$engine_port"
wait_port "$tunnel_port"

printf '%-24s %-9s %14s %14s %7s\n' pair test engine ss-tunnel ratio
for dir in up down; do
  extra=""; [ "$dir" = down ] && extra="-R"
  e=$(iperf_tcp_rate "$engine_port" "$seconds" $extra)
  t=$(iperf_tcp_rate "$tunnel_port" "$seconds" $extra)
  printf '%-24s %-9s %11d Mb %11d Mb %7s\n' "plain/origin $cipher" "tcp-$dir" "$((e / 1000000))" "$((t / 1000000))" \
    "$(ratio "$e" "$t")"
done
