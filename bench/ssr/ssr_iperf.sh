#!/usr/bin/env bash
# ShadowsocksR client throughput with obfs "plain" and protocol "origin"
# (classic stream Shadowsocks): iperf3 through an engine tunnel port and the
# "ssr" outbound to ss-server, against iperf3 through ss-tunnel to the same
# ss-server, in the same run, TCP in both directions.
# Usage: ssr_iperf.sh [build dir] [seconds]; prints the figures and the
# engine's ratio to ss-tunnel. Then auth_aes128_sha1 and auth_chain_a
# through the test server of tests/ssr (no ShadowsocksR server is packaged),
# each as a ratio to origin through the same server and cipher.
# One ss-server process limits both paths alike: SERVERS=n runs n of them
# on one port (SO_REUSEPORT) and STREAMS=n runs n parallel TCP streams, so
# the client side is what gets measured. ROUNDS=n repeats every
# measurement n times, alternating the paths, and prints the median ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
servers="${SERVERS:-1}"
streams="${STREAMS:-1}"
rounds="${ROUNDS:-1}"
engine="$build/core/veltrane-core"
testserver="$build/tests/ssr/ssr_test_server"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel python3
need_engine "$engine"

cipher=aes-256-cfb
iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
server=$(free_port)
for ((i = 0; i < servers; i++)); do
  ss-server -s 127.0.0.1 -p "$server" -k bench-ssr -m "$cipher" --reuse-port >"$work/ss-$i.log" 2>&1 &
  pids+=($!)
done
engine_port=$(free_port)
tunnel_port=$(free_port)
ss-tunnel -s 127.0.0.1 -p "$server" -b 127.0.0.1 -l "$tunnel_port" -k bench-ssr -m "$cipher" \
  -L "127.0.0.1:$iperf" >"$work/tunnel.log" 2>&1 &
pids+=($!)
protocols=(origin auth_aes128_sha1 auth_chain_a)
declare -A ts_port ts_tunnel
proxies="  - {name: ssr, type: ssr, server: 127.0.0.1, port: $server, cipher: $cipher, password: bench-ssr, obfs: plain, protocol: origin}"
tunnels="  - tcp,127.0.0.1:$engine_port,127.0.0.1:$iperf,ssr"
if [ -x "$testserver" ]; then
  for p in "${protocols[@]}"; do
    ts_port[$p]=$(free_port)
    ts_tunnel[$p]=$(free_port)
    "$testserver" "${ts_port[$p]}" "$cipher" "bench-$p" plain "$p" >"$work/ts-$p.log" 2>&1 &
    pids+=($!)
    proxies+=$'\n'"  - {name: ts-$p, type: ssr, server: 127.0.0.1, port: ${ts_port[$p]}, cipher: $cipher, password: bench-$p, obfs: plain, protocol: $p}"
    tunnels+=$'\n'"  - tcp,127.0.0.1:${ts_tunnel[$p]},127.0.0.1:$iperf,ts-$p"
  done
fi
printf 'log-level: warning\nproxies:\n%s\ntunnels:\n%s\nrules:\n  - MATCH,DIRECT\n' "$proxies" "$tunnels" >"$work/config.yaml"
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$engine_port"
wait_port "$tunnel_port"

printf '%-24s %-9s %14s %14s %7s\n' pair test engine ss-tunnel ratio
for dir in up down; do
  extra=""; [ "$dir" = down ] && extra="-R"
  ratios=()
  for ((r = 0; r < rounds; r++)); do
    e=$(iperf_tcp_rate "$engine_port" "$seconds" -P "$streams" $extra)
    t=$(iperf_tcp_rate "$tunnel_port" "$seconds" -P "$streams" $extra)
    ratios+=("$(ratio "$e" "$t")")
    printf '%-24s %-9s %11d Mb %11d Mb %7s\n' "plain/origin $cipher" "tcp-$dir" "$((e / 1000000))" "$((t / 1000000))" \
      "${ratios[-1]}"
  done
  [ "$rounds" -gt 1 ] && printf '%-24s %-9s %32s %7s\n' "plain/origin $cipher" "tcp-$dir" median "$(median "${ratios[@]}")"
done

if [ -x "$testserver" ]; then
  for p in "${protocols[@]}"; do wait_port "${ts_tunnel[$p]}"; done
  for dir in up down; do
    extra=""; [ "$dir" = down ] && extra="-R"
    declare -A pr=()
    for ((r = 0; r < rounds; r++)); do
      o=$(iperf_tcp_rate "${ts_tunnel[origin]}" "$seconds" $extra)
      for p in auth_aes128_sha1 auth_chain_a; do
        e=$(iperf_tcp_rate "${ts_tunnel[$p]}" "$seconds" $extra)
        x=$(ratio "$e" "$o")
        pr[$p]+=" $x"
        printf '%-24s %-9s %11d Mb %11d Mb %7s  (origin through the test server)\n' "$p $cipher" "tcp-$dir" \
          "$((e / 1000000))" "$((o / 1000000))" "$x"
      done
    done
    if [ "$rounds" -gt 1 ]; then
      for p in auth_aes128_sha1 auth_chain_a; do
        # shellcheck disable=SC2086
        printf '%-24s %-9s %32s %7s\n' "$p $cipher" "tcp-$dir" median "$(median ${pr[$p]})"
      done
    fi
  done
else
  echo "no $testserver: the protocol ratios need a build with tests"
fi
