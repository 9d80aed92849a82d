#!/usr/bin/env bash
# VMess outbound throughput against the Trojan outbound on the same path:
# iperf3 through an engine tunnel port and the outbound to the test-only
# server of each protocol (tests/vmess, tests/trojan; both built from the
# engine's units, both relaying to the same iperf3 server), in the same run.
# VMess runs over plain TCP with its own body cipher (aes-128-gcm,
# chacha20-poly1305); Trojan over TLS. TCP in both directions.
# Usage: vmess_iperf.sh [build dir] [seconds] [rounds]; prints the figures
# and each cipher's median ratio to Trojan (goal: 0.8 or more).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${3:-3}"
engine="$build/core/veltrane-core"
vmess_server="$build/tests/vmess/vmess_test_server"
trojan_server="$build/tests/trojan/trojan_test_server"
source bench/common.sh
need_tools iperf3 openssl python3
need_engine "$engine"
for s in "$vmess_server" "$trojan_server"; do [ -x "$s" ] || { echo "no test server at $s"; exit 1; }; done

uuid=0f3c2a5e-7b1d-4e8a-9c6f-2d4b8a1e3f70
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null

iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
vport=$(free_port)
"$vmess_server" "$vport" "$work/cert.pem" "$work/key.pem" "$uuid" 0 plain tcp 2>"$work/vmess.log" &
pids+=($!)
tport=$(free_port)
"$trojan_server" "$tport" "$work/cert.pem" "$work/key.pem" bench-pw 2>"$work/trojan.log" &
pids+=($!)

ciphers=(aes-128-gcm chacha20-poly1305)
declare -A port
proxies="proxies:"$'\n'"  - {name: trojan, type: trojan, server: 127.0.0.1, port: $tport, password: bench-pw, sni: bench.example, skip-cert-verify: true}"
port[trojan]=$(free_port)
tunnels="tunnels:"$'\n'"  - tcp,127.0.0.1:${port[trojan]},127.0.0.1:$iperf,trojan"
for c in "${ciphers[@]}"; do
  port[$c]=$(free_port)
  proxies+=$'\n'"  - {name: $c, type: vmess, server: 127.0.0.1, port: $vport, uuid: $uuid, alterId: 0, cipher: $c}"
  tunnels+=$'\n'"  - tcp,127.0.0.1:${port[$c]},127.0.0.1:$iperf,$c"
done
printf 'log-level: warning\n%s\n%s\nrules:\n  - MATCH,DIRECT\n' "$proxies" "$tunnels" >"$work/config.yaml"
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$vport"
wait_port "$tport"
for k in trojan "${ciphers[@]}"; do wait_port "${port[$k]}"; done


# Each round measures Trojan and then both ciphers, so a ratio compares runs
# a few seconds apart; the median over the rounds is the figure.
printf '%-20s %-9s %12s %12s %7s\n' cipher test vmess trojan ratio
declare -A ratios
for round in $(seq "$rounds"); do
  for dir in up down; do
    extra=""; [ "$dir" = down ] && extra="-R"
    t=$(iperf_tcp_rate "${port[trojan]}" "$seconds" $extra)
    for c in "${ciphers[@]}"; do
      v=$(iperf_tcp_rate "${port[$c]}" "$seconds" $extra)
      r=$(ratio "$v" "$t")
      ratios[$c-$dir]+=" $r"
      printf '%-20s %-9s %9d Mb %9d Mb %7s\n' "$c" "tcp-$dir" "$((v / 1000000))" "$((t / 1000000))" "$r"
    done
  done
done
echo "median ratio over $rounds rounds:"
for dir in up down; do
  for c in "${ciphers[@]}"; do printf '%-20s %-9s %7s\n' "$c" "tcp-$dir" "$(median ${ratios[$c-$dir]})"; done
done
