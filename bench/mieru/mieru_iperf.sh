#!/usr/bin/env bash
# Mieru throughput: iperf3 through an engine tunnel port and the "mieru"
# outbound to the test-side Mieru server (tests/mieru), against iperf3
# through ss-tunnel (ss-local's forwarding mode) to ss-server with
# chacha20-ietf-poly1305, on the same loopback path in the same run; and the
# outbound over the UDP underlay (the test server listens on the same ports
# over UDP) as a ratio to the TCP one and to ss. TCP in both directions,
# ROUNDS rounds (default 3), each measuring the paths back to back; the
# medians of the rounds' ratios are the figures; the TCP upload's against
# its goal.
# Usage: mieru_iperf.sh [build dir] [seconds]. The build needs the
# veltrane-core and mieru_test_server targets. Run it as
#   flock /tmp/bench.lock taskset -c 0-2 bench/mieru/mieru_iperf.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
engine="$build/core/veltrane-core"
server_bin="$build/tests/mieru/mieru_test_server"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel python3
need_engine "$engine"
[ -x "$server_bin" ] || { echo "no test server at $server_bin: build the mieru_test_server target"; exit 1; }

iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)

"$server_bin" bench "bench pw" >"$work/mieru-server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/mieru-server.log" ] && break; sleep 0.1; done
range=$(head -n1 "$work/mieru-server.log")
mport=${range%-*}

ss=$(free_port)
m=chacha20-ietf-poly1305
ss-server -s 127.0.0.1 -p "$ss" -k bench-ss -m "$m" >"$work/ss-server.log" 2>&1 &
pids+=($!)
tunnel=$(free_port)
ss-tunnel -s 127.0.0.1 -p "$ss" -b 127.0.0.1 -l "$tunnel" -k bench-ss -m "$m" -L "127.0.0.1:$iperf" \
  >"$work/ss-tunnel.log" 2>&1 &
pids+=($!)

eport=$(free_port)
uport=$(free_port)
cat >"$work/config.yaml" <<CFG
log-level: warning
proxies:
  - {name: m, type: mieru, server: 127.0.0.1, port: $mport, transport: TCP, username: bench, password: bench pw}
  - {name: mu, type: mieru, server: 127.0.0.1, port: $mport, transport: UDP, username: bench, password: bench pw}
tunnels:
  - tcp,127.0.0.1:$eport,127.0.0.1:$iperf,m
  - tcp,127.0.0.1:$uport,127.0.0.1:$iperf,mu
rules:
  - MATCH,DIRECT
CFG
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$mport"
wait_port "$tunnel"
wait_port "$eport"
wait_port "$uport"

goals=()
printf '%-9s %14s %14s %14s %9s %9s %9s\n' test mieru-tcp mieru-udp ss-tunnel tcp/ss udp/tcp udp/ss
for dir in up down; do
  extra=""; [ "$dir" = down ] && extra="-R"
  rs="" us="" vs=""
  for _ in $(seq "$rounds"); do
    e=$(iperf_tcp_rate "$eport" "$seconds" $extra)
    u=$(iperf_tcp_rate "$uport" "$seconds" $extra)
    t=$(iperf_tcp_rate "$tunnel" "$seconds" $extra)
    r=$(ratio "$e" "$t")
    q=$(ratio "$u" "$e")
    v=$(ratio "$u" "$t")
    rs+=" $r" us+=" $q" vs+=" $v"
    printf '%-9s %11d Mb %11d Mb %11d Mb %9s %9s %9s\n' "tcp-$dir" "$((e / 1000000))" "$((u / 1000000))" \
      "$((t / 1000000))" "$r" "$q" "$v"
  done
  printf '%-9s %44s %9s %9s %9s\n' "tcp-$dir" "median of $rounds" "$(median $rs)" "$(median $us)" "$(median $vs)"
  if [ "$dir" = up ]; then goals+=("$(median $rs)"); fi
done
goal "mieru upload / ss-tunnel" "${goals[0]}" 0.8
