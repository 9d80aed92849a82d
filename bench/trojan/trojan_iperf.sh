#!/usr/bin/env bash
# The Trojan outbound against trojan's own client, in the same run: iperf3
# through an engine tunnel port and the "trojan" outbound, and iperf3
# through `trojan` in forward mode, both to the same `trojan` server (TLS
# with a throw-away certificate) and the same iperf3 server. TCP in both
# directions.
# Usage: trojan_iperf.sh [build dir] [seconds]; prints the figures and the
# ratio of ours to trojan's client (goal: 1.0 or more).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 openssl python3 trojan
need_engine "$engine"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null

iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
server=$(free_port)
cat >"$work/server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $server, "remote_addr": "127.0.0.1",
 "remote_port": $iperf, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "alpn": ["http/1.1"]}}
JSON
trojan -c "$work/server.json" >"$work/server.log" 2>&1 &
pids+=($!)
forward=$(free_port)
cat >"$work/forward.json" <<JSON
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": $forward, "remote_addr": "127.0.0.1",
 "remote_port": $server, "target_addr": "127.0.0.1", "target_port": $iperf, "password": ["bench-pw"],
 "log_level": 2, "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.example"}}
JSON
trojan -c "$work/forward.json" >"$work/forward.log" 2>&1 &
pids+=($!)
tunnel=$(free_port)
printf 'log-level: warning\nproxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: %s, password: bench-pw, sni: bench.example, skip-cert-verify: true}\ntunnels:\n  - tcp,127.0.0.1:%s,127.0.0.1:%s,tj\nrules:\n  - MATCH,DIRECT\n' \
  "$server" "$tunnel" "$iperf" >"$work/config.yaml"
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
for p in "$iperf" "$server" "$forward" "$tunnel"; do wait_port "$p"; done


printf '%-9s %12s %12s %7s\n' test ours trojan ratio
for dir in up down; do
  extra=""; [ "$dir" = down ] && extra="-R"
  t=$(iperf_tcp_rate "$forward" "$seconds" $extra)
  o=$(iperf_tcp_rate "$tunnel" "$seconds" $extra)
  printf '%-9s %9d Mb %9d Mb %7s\n' "tcp-$dir" "$((o / 1000000))" "$((t / 1000000))" "$(ratio "$o" "$t")"
done
