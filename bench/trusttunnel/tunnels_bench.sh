#!/usr/bin/env bash
# TrustTunnel tunnels per second, one client opening one tunnel at a time
# (CONNECT, a byte to a TCP origin and back, the origin's end, the close):
# our server (the Service inside the bench binary) against nghttpx as an
# HTTP/2 forward proxy over TLS in front of tinyproxy with Basic
# credentials, for the same client. The goal is 1x or more.
# Usage: tunnels_bench.sh [build dir] [runs]   (a Release build with
# -DVELTRANE_BENCH=ON). Cores: CPUS for everything (default 0-2).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
runs="${2:-3}"
cpus="${CPUS:-0-2}"
bench="$build/bench/trusttunnel/bench_trusttunnel"
source bench/common.sh
for pkg in nghttp2-proxy:nghttpx tinyproxy:tinyproxy; do
  command -v "${pkg#*:}" >/dev/null || flock /tmp/apt.lock apt-get install -y "${pkg%%:*}" >/dev/null
done
need_tools nghttpx tinyproxy openssl python3 taskset
[ -x "$bench" ] || { echo "no $bench: build bench_trusttunnel with -DVELTRANE_BENCH=ON"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=tt.example \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
tiny=$(free_port)
front=$(free_port)
printf 'Port %s\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nAllow 127.0.0.1\nBasicAuth bench pw\nLogLevel Warning\n' \
  "$tiny" >"$work/tiny.conf"
taskset -c "$cpus" tinyproxy -d -c "$work/tiny.conf" >"$work/tiny.log" 2>&1 &
pids+=($!)
taskset -c "$cpus" nghttpx --http2-proxy --conf=/dev/null --no-ocsp --workers=1 \
  "-f127.0.0.1,$front" "-b127.0.0.1,$tiny" "$work/key.pem" "$work/cert.pem" >"$work/nghttpx.log" 2>&1 &
pids+=($!)
wait_port "$tiny"
wait_port "$front"

ours=()
peer=()
# The lock is held for the measured runs only.
exec 9>/tmp/bench.lock
flock 9
for i in $(seq "$runs"); do
  out=$(TT_PEER="127.0.0.1:$front" TT_PEER_USER=bench TT_PEER_PASS=pw taskset -c "$cpus" \
    "$bench" --benchmark_filter='BM_TunnelsThrough' --benchmark_min_time=2 --benchmark_format=json 2>/dev/null)
  read -r o p < <(echo "$out" | python3 -c '
import json, sys
r = {b["name"].split("/")[0]: b.get("items_per_second", 0) for b in json.load(sys.stdin)["benchmarks"]}
print("%.0f %.0f" % (r.get(sys.argv[1], 0), r.get(sys.argv[2], 0)))' BM_TunnelsThroughOurServer BM_TunnelsThroughPeer)
  echo "run $i: ours $o/s, nghttpx + tinyproxy $p/s"
  ours+=("$o")
  peer+=("$p")
done
flock -u 9
mo=$(median "${ours[@]}")
mp=$(median "${peer[@]}")
echo "median: ours $mo/s, nghttpx + tinyproxy $mp/s, ratio $(ratio "$mo" "$mp")"
