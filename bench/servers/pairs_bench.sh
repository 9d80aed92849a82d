#!/usr/bin/env bash
# The engine's AnyTLS and Snell v4 servers with the engine's own clients,
# against the engine's Shadowsocks pair on the same path: iperf3 through a
# client engine's tunnel port, over the protocol, to a server engine and on
# to iperf3's server, TCP both ways. ROUNDS=n repeats the set and prints
# the median ratio of each protocol to Shadowsocks (aes-128-gcm) of its
# own round (goal 0.8 or more).
# Usage: pairs_bench.sh [build dir] [seconds]
# Cores: SERVER_CPU the server engine, CLIENT_CPU the client engine,
# IPERF_CPU iperf3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-1}"
server_cpu="${SERVER_CPU:-0}"
client_cpu="${CLIENT_CPU:-1}"
iperf_cpu="${IPERF_CPU:-2}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 openssl python3 taskset
need_engine "$engine"
iperf3() { taskset -c "$iperf_cpu" /usr/bin/iperf3 "$@"; }

iperf=$(free_port)
taskset -c "$iperf_cpu" /usr/bin/iperf3 -s -p "$iperf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null

# The listeners entry and the proxies entry of each protocol ($1: port).
server_entry() {
  case "$2" in
    ss) echo "{name: in, type: shadowsocks, listen: 127.0.0.1, port: $1, cipher: aes-128-gcm, password: bench-pw}" ;;
    anytls) echo "{name: in, type: anytls, listen: 127.0.0.1, port: $1, users: {u: bench-pw}, certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
    snell) echo "{name: in, type: snell, listen: 127.0.0.1, port: $1, psk: bench-pw, version: 4}" ;;
  esac
}
client_entry() {
  case "$2" in
    ss) echo "{name: out, type: ss, server: 127.0.0.1, port: $1, cipher: aes-128-gcm, password: bench-pw}" ;;
    anytls) echo "{name: out, type: anytls, server: 127.0.0.1, port: $1, password: bench-pw, sni: bench.example, skip-cert-verify: true}" ;;
    snell) echo "{name: out, type: snell, server: 127.0.0.1, port: $1, psk: bench-pw, version: 4}" ;;
  esac
}

# rate PROTOCOL [iperf3 flags]: bits per second through the pair.
rate() {
  local proto=$1
  shift
  local port mixed_s mixed_c tunnel dir
  port=$(free_port)
  mixed_s=$(free_port)
  mixed_c=$(free_port)
  tunnel=$(free_port)
  dir="$work/$proto-$RANDOM"
  mkdir -p "$dir/s" "$dir/c"
  cp "$work/cert.pem" "$work/key.pem" "$dir/s/"
  printf 'log-level: warning\nmixed-port: %s\nlisteners:\n  - %s\nrules:\n  - MATCH,DIRECT\n' \
    "$mixed_s" "$(server_entry "$port" "$proto" "$dir/s")" >"$dir/s/config.yaml"
  printf 'log-level: warning\nmixed-port: %s\nproxies:\n  - %s\ntunnels:\n  - tcp,127.0.0.1:%s,127.0.0.1:%s,out\nrules:\n  - MATCH,out\n' \
    "$mixed_c" "$(client_entry "$port" "$proto")" "$tunnel" "$iperf" >"$dir/c/config.yaml"
  taskset -c "$server_cpu" "$engine" -d "$dir/s" -f "$dir/s/config.yaml" >"$dir/s/log" 2>&1 &
  local sp=$!
  taskset -c "$client_cpu" "$engine" -d "$dir/c" -f "$dir/c/config.yaml" >"$dir/c/log" 2>&1 &
  local cp_=$!
  pids+=("$sp" "$cp_")
  wait_port "$mixed_s"
  wait_port "$tunnel"
  iperf_tcp_rate "$tunnel" "$seconds" "$@"
  kill "$sp" "$cp_" 2>/dev/null || true
  wait "$sp" "$cp_" 2>/dev/null || true
}

declare -A up down
for r in $(seq "$rounds"); do
  for p in ss anytls snell; do
    u=$(rate "$p")
    d=$(rate "$p" -R)
    up[$p]+=" $u"
    down[$p]+=" $d"
    echo "round $r $p: up $((u / 1000000)) Mbit/s, down $((d / 1000000)) Mbit/s"
  done
done

echo "protocol  up/ss  down/ss (medians of the rounds' own ratios)"
for p in anytls snell; do
  read -r -a us <<<"${up[$p]}"
  read -r -a ds <<<"${down[$p]}"
  read -r -a uss <<<"${up[ss]}"
  read -r -a dss <<<"${down[ss]}"
  ru=()
  rd=()
  for i in "${!us[@]}"; do
    ru+=("$(ratio "${us[$i]}" "${uss[$i]}")")
    rd+=("$(ratio "${ds[$i]}" "${dss[$i]}")")
  done
  echo "$p  $(median "${ru[@]}")  $(median "${rd[@]}")"
done
