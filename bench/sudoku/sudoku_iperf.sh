#!/usr/bin/env bash
# Sudoku throughput: iperf3 through an engine tunnel port and the "sudoku"
# outbound to the test-side sudoku server (tests/sudoku), against iperf3
# through ss-tunnel to ss-server with chacha20-ietf-poly1305 (the sudoku
# records use chacha20-poly1305), on the same loopback path in the same
# run. Two downlink forms (the hint codec both ways, and the packed
# downlink) at padding 10-30 and 0, TCP in both directions, ROUNDS rounds
# (default 3) each measuring both paths back to back; the medians of the
# rounds' ratios are the figures.
# Usage: sudoku_iperf.sh [build dir] [seconds]. The build needs the
# veltrane-core and sudoku_test_server targets. Run it as
#   flock /tmp/bench.lock taskset -c 0-2 bench/sudoku/sudoku_iperf.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
engine="$build/core/veltrane-core"
server_bin="$build/tests/sudoku/sudoku_test_server"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel python3
need_engine "$engine"
[ -x "$server_bin" ] || { echo "no test server at $server_bin: build the sudoku_test_server target"; exit 1; }

iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)

ss=$(free_port)
m=chacha20-ietf-poly1305
ss-server -s 127.0.0.1 -p "$ss" -k bench-ss -m "$m" >"$work/ss-server.log" 2>&1 &
pids+=($!)
tunnel=$(free_port)
ss-tunnel -s 127.0.0.1 -p "$ss" -b 127.0.0.1 -l "$tunnel" -k bench-ss -m "$m" -L "127.0.0.1:$iperf" \
  >"$work/ss-tunnel.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$tunnel"

key="sudoku bench key"
printf '%-22s %12s %12s %7s\n' test sudoku ss-tunnel ratio
for form in hint packed; do
  pure=1; [ "$form" = packed ] && pure=0
  for pad in 10-30 0-0; do
    pmin=${pad%-*}; pmax=${pad#*-}
    sport=$(free_port)
    "$server_bin" "$sport" "$key" prefer_entropy "$pure" chacha20-poly1305 1 0 - "$pmin" "$pmax" \
      >"$work/server.log" 2>&1 &
    spid=$!
    pids+=("$spid")
    eport=$(free_port)
    pure_yaml=true; [ "$pure" = 0 ] && pure_yaml=false
    cat >"$work/config.yaml" <<CFG
log-level: warning
proxies:
  - {name: s, type: sudoku, server: 127.0.0.1, port: $sport, key: "$key", enable-pure-downlink: $pure_yaml,
     padding-min: $pmin, padding-max: $pmax, http-mask: false}
tunnels:
  - tcp,127.0.0.1:$eport,127.0.0.1:$iperf,s
rules:
  - MATCH,DIRECT
CFG
    "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
    epid=$!
    pids+=("$epid")
    wait_port "$sport"
    wait_port "$eport"
    for dir in up down; do
      extra=""; [ "$dir" = down ] && extra="-R"
      rs=""
      name="$form-pad$pad-$dir"
      for _ in $(seq "$rounds"); do
        e=$(iperf_tcp_rate "$eport" "$seconds" $extra)
        t=$(iperf_tcp_rate "$tunnel" "$seconds" $extra)
        r=$(ratio "$e" "$t")
        rs+=" $r"
        printf '%-22s %9d Mb %9d Mb %7s\n' "$name" "$((e / 1000000))" "$((t / 1000000))" "$r"
      done
      printf '%-22s %25s %7s\n' "$name" "median of $rounds" "$(median $rs)"
    done
    kill "$epid" "$spid" 2>/dev/null || true
    wait "$epid" "$spid" 2>/dev/null || true
  done
done
