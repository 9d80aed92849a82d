#!/usr/bin/env bash
# Bulk downloads, iperf3 -R through a client engine's tunnel port, over
# Hysteria 2, TUIC (v5) or Trojan to a server engine and on to iperf3's
# server, the same cores for all three; each round measures all three,
# medians of the rounds' own ratios to Trojan (goal 0.5 or more). Also the
# bytes each pair moves per CPU second of both engines (user + system).
# Usage: bench/quic/pair.sh BUILD_DIR SECONDS ROUNDS (run from the source tree);
# SERVER_CPU the server engine, CLIENT_CPU the client engine, IPERF_CPU iperf3.
# PERF_DIR=dir records `perf record -g` of both engines in the first round of
# each protocol there (dir/PROTO-server.data, dir/PROTO-client.data).
set -euo pipefail
build="$1"
seconds="$2"
rounds="$3"
server_cpu="${SERVER_CPU:-0}"
client_cpu="${CLIENT_CPU:-1}"
iperf_cpu="${IPERF_CPU:-2}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 openssl python3 taskset
need_engine "$engine"
source bench/servers/pair.sh

uuid=5b3c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d
server_entry() {
  case "$2" in
    hysteria2) echo "{name: in, type: hysteria2, listen: 127.0.0.1, port: $1, users: {u: bench-pw}, certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
    tuic) echo "{name: in, type: tuic, listen: 127.0.0.1, port: $1, users: {$uuid: bench-pw}, certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
    trojan) echo "{name: in, type: trojan, listen: 127.0.0.1, port: $1, users: [{username: u, password: bench-pw}], certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
  esac
}
client_entry() {
  case "$2" in
    hysteria2) echo "{name: out, type: hysteria2, server: 127.0.0.1, port: $1, password: bench-pw, sni: bench.example, skip-cert-verify: true}" ;;
    tuic) echo "{name: out, type: tuic, server: 127.0.0.1, port: $1, uuid: $uuid, password: bench-pw, sni: bench.example, skip-cert-verify: true, alpn: [h3]}" ;;
    trojan) echo "{name: out, type: trojan, server: 127.0.0.1, port: $1, password: bench-pw, sni: bench.example, skip-cert-verify: true}" ;;
  esac
}

# cpu_ticks PID...: user + system clock ticks of the processes so far.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat"
    t=$((t + f[13] + f[14]))
  done
  echo "$t"
}

declare -A rate to_trojan per_cpu
hz=$(getconf CLK_TCK)
for r in $(seq "$rounds"); do
  for proto in trojan hysteria2 tuic; do
    start_pair "$proto"
    read -r sp cp_ <<<"$engines"
    s0=$(cpu_ticks "$sp")
    c0=$(cpu_ticks "$cp_")
    perf_pids=()
    if [ -n "${PERF_DIR:-}" ] && [ "$r" = 1 ]; then
      mkdir -p "$PERF_DIR"
      perf record -e cpu-clock -g -p "$sp" -o "$PERF_DIR/$proto-server.data" >/dev/null 2>&1 &
      perf_pids+=($!)
      perf record -e cpu-clock -g -p "$cp_" -o "$PERF_DIR/$proto-client.data" >/dev/null 2>&1 &
      perf_pids+=($!)
    fi
    w0=$(date +%s.%N)
    b=$(iperf_tcp_rate "$tunnel" "$seconds" -R)
    w1=$(date +%s.%N)
    s1=$(cpu_ticks "$sp")
    c1=$(cpu_ticks "$cp_")
    for p in "${perf_pids[@]}"; do kill -INT "$p"; wait "$p" || true; done
    mbs=$(python3 -c "print(f'{$b / 8e6:.1f}')")
    rate[$proto]+=" $mbs"
    pc=$(python3 -c "print(f'{$b / 8e6 * $seconds / max(($s1 - $s0 + $c1 - $c0) / $hz, 1e-9):.0f}')")
    # Each engine's share of a core over the run (iperf3's start included): one well below 1 while
    # the other is not at 1 either waits rather than works.
    busy=$(python3 -c "print(f'server {($s1 - $s0) / $hz / ($w1 - $w0):.2f}, client {($c1 - $c0) / $hz / ($w1 - $w0):.2f} of a core')")
    per_cpu[$proto]+=" $pc"
    if [ "$proto" = trojan ]; then
      tj=$mbs
      echo "round $r trojan download: $mbs MB/s, $pc MB per CPU second ($busy)"
    else
      to_trojan[$proto]+=" $(ratio "$mbs" "$tj")"
      echo "round $r $proto download: $mbs MB/s ($(ratio "$mbs" "$tj") of trojan), $pc MB per CPU second ($busy)"
    fi
    stop_pair
  done
done
read -r -a v <<<"${rate[trojan]}"
read -r -a c <<<"${per_cpu[trojan]}"
echo "medians (cores: server $server_cpu, client $client_cpu, iperf3 $iperf_cpu): trojan $(median "${v[@]}") MB/s, $(median "${c[@]}") MB per CPU second"
for proto in hysteria2 tuic; do
  read -r -a v <<<"${rate[$proto]}"
  read -r -a c <<<"${per_cpu[$proto]}"
  read -r -a t <<<"${to_trojan[$proto]}"
  echo "$proto $(median "${v[@]}") MB/s, $(median "${c[@]}") MB per CPU second, to trojan (median of the rounds' ratios) $(median "${t[@]}")"
done
