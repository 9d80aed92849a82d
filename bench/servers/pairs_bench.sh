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
source bench/servers/pair.sh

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
  local proto=$1 b
  shift
  start_pair "$proto"
  b=$(iperf_tcp_rate "$tunnel" "$seconds" "$@")
  stop_pair
  echo "$b"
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
