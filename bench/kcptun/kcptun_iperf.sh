#!/usr/bin/env bash
# kcptun client throughput: iperf3 through an engine tunnel port, the "ss"
# outbound and our kcptun client to kcptun-server, against iperf3 through
# ss-tunnel and kcptun-client to the same kcptun-server, in the same run,
# with the same settings (aes, fast, 10/3, compression off: iperf3's data
# does not compress). Both paths end at one ss-server. LOSS="0 0.05" gives
# the loss rates of the relay put in front of kcptun-server.
# Usage: kcptun_iperf.sh [build dir] [seconds]; ROUNDS=n alternates the
# paths n times and prints the median ratio (ours / kcptun-client).
# Cores: the client sides on CLIENT_CORE (0), iperf3 on IPERF_CORE (1), the
# servers and relays on SERVER_CORE (2). PERF=DIR records a call-graph
# profile of the engine during each of its runs into DIR (perf.<loss>-<dir>.data).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-1}"
losses="${LOSS:-0 0.05}"
cc="${CLIENT_CORE:-0}"
ic="${IPERF_CORE:-1}"
sc="${SERVER_CORE:-2}"
engine="$build/core/veltrane-core"
relay="$build/bench/kcptun/bench_kcptun_loss_relay"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel kcptun-server kcptun-client python3 taskset
need_engine "$engine"
[ -x "$relay" ] || { echo "missing $relay (build target bench_kcptun_loss_relay)" >&2; exit 1; }

key=bench-kcptun
flags=(--key "$key" --crypt aes --mode fast --ds 10 --ps 3 --mtu 1350 --nocomp --smuxver 1 --quiet)
iperf=$(free_port)
taskset -c "$ic" iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
ss=$(free_port)
taskset -c "$sc" ss-server -s 127.0.0.1 -p "$ss" -k bench-ss -m aes-128-gcm >"$work/ss.log" 2>&1 &
pids+=($!)
kcp=$(free_port)
taskset -c "$sc" kcptun-server -l "127.0.0.1:$kcp" -t "127.0.0.1:$ss" "${flags[@]}" >"$work/kcps.log" 2>&1 &
pids+=($!)

printf '%-6s %-9s %14s %14s %7s\n' loss test engine kcptun ratio
for loss in $losses; do
  ours_relay=$(free_port)
  theirs_relay=$(free_port)
  taskset -c "$sc" "$relay" "$ours_relay" "$kcp" "$loss" &
  pids+=($!)
  taskset -c "$sc" "$relay" "$theirs_relay" "$kcp" "$loss" &
  pids+=($!)
  local_port=$(free_port)
  taskset -c "$cc" kcptun-client -l "127.0.0.1:$local_port" -r "127.0.0.1:$theirs_relay" "${flags[@]}" \
    >"$work/kcpc-$loss.log" 2>&1 &
  pids+=($!)
  tunnel=$(free_port)
  taskset -c "$cc" ss-tunnel -s 127.0.0.1 -p "$local_port" -b 127.0.0.1 -l "$tunnel" -k bench-ss -m aes-128-gcm \
    -L "127.0.0.1:$iperf" >"$work/tunnel-$loss.log" 2>&1 &
  pids+=($!)
  engine_port=$(free_port)
  cat >"$work/config-$loss.yaml" <<YAML
log-level: warning
proxies:
  - {name: k, type: ss, server: 127.0.0.1, port: $ours_relay, cipher: aes-128-gcm, password: bench-ss, plugin: kcptun,
     plugin-opts: {key: $key, crypt: aes, mode: fast, datashard: 10, parityshard: 3, mtu: 1350, nocomp: true, smuxver: 1}}
tunnels:
  - tcp,127.0.0.1:$engine_port,127.0.0.1:$iperf,k
rules:
  - MATCH,DIRECT
YAML
  mkdir -p "$work/home-$loss"
  taskset -c "$cc" "$engine" -d "$work/home-$loss" -f "$work/config-$loss.yaml" >"$work/engine-$loss.log" 2>&1 &
  engine_pid=$!
  pids+=($!)
  wait_port "$engine_port"
  wait_port "$tunnel"
  for dir in up down; do
    extra=""; [ "$dir" = down ] && extra="-R"
    ratios=()
    for ((r = 0; r < rounds; r++)); do
      if [ -n "${PERF:-}" ]; then
        perf record -q -g -o "$PERF/perf.$loss-$dir.data" -p "$engine_pid" >/dev/null 2>&1 &
        perf_pid=$!
      fi
      e=$(taskset -c "$ic" bash -c "$(declare -f iperf_tcp_rate); iperf_tcp_rate $engine_port $seconds $extra")
      if [ -n "${PERF:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
      t=$(taskset -c "$ic" bash -c "$(declare -f iperf_tcp_rate); iperf_tcp_rate $tunnel $seconds $extra")
      ratios+=("$(ratio "$e" "$t")")
      printf '%-6s %-9s %11d Mb %11d Mb %7s\n' "$loss" "tcp-$dir" "$((e / 1000000))" "$((t / 1000000))" "${ratios[-1]}"
    done
    [ "$rounds" -gt 1 ] && printf '%-6s %-9s %32s %7s\n' "$loss" "tcp-$dir" median "$(median "${ratios[@]}")"
  done
done
