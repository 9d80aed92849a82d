#!/usr/bin/env bash
# VMess over mKCP against VMess over TCP and against a kcptun client and
# server pair (a peer that speaks KCP, another protocol of the same kind),
# in one run: iperf3 through an engine tunnel port and the "vmess" outbound
# to the test-only VMess server (its tcp and mkcp modes), and iperf3
# through kcptun-client to kcptun-server, the UDP legs of mKCP and kcptun
# through the same seeded loss relay (udp_loss_relay.py), at 0, 5 and 20 %
# loss. mKCP runs with its capacities raised (uplink/downlink 100 MiB/s) so
# the window, not the default 5 MiB/s budget, sets the pace; kcptun runs
# "fast" with no encryption, compression or parity. Also the engine's CPU
# seconds per MB over mKCP. ROUNDS=n takes medians of n runs; the engine
# runs on core ENGINE_CPUS (0).
# Usage: mkcp_iperf.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-rel}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
engine="$build/core/veltrane-core"
server="$build/tests/vmess/vmess_test_server"
source bench/common.sh
need_tools iperf3 kcptun-client kcptun-server python3
need_engine "$engine"
[ -x "$server" ] || { echo "no test server at $server: build the vmess_test_server target"; exit 1; }
uuid=5b1c7e6e-2f61-4f0a-9d1f-3f2a6b8e9c10

iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
tcp_server=$(free_port)
"$server" "$tcp_server" x x "$uuid" 0 plain tcp >"$work/vm-tcp.log" 2>&1 &
pids+=($!)
kcp_server=$(free_port)
"$server" "$kcp_server" x x "$uuid" 0 plain mkcp - - 0 >"$work/vm-kcp.log" 2>&1 &
pids+=($!)
kcptun_server=$(free_port)
kcptun-server -t "127.0.0.1:$iperf" -l "127.0.0.1:$kcptun_server" --crypt none --nocomp --ds 0 --ps 0 \
  --mode fast >"$work/kcptun-server.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$tcp_server"
wait_port "$kcp_server"

kcpopts="{uplink-capacity: 100, downlink-capacity: 100}"
losses=(0 0.05 0.20)
proxies="proxies:"$'\n'"  - {name: vm-tcp, type: vmess, server: 127.0.0.1, port: $tcp_server, uuid: $uuid, alterId: 0, cipher: none}"
tunnels="tunnels:"$'\n'"  - tcp,127.0.0.1:$(free_port | tee "$work/port-tcp"),127.0.0.1:$iperf,vm-tcp"
declare -A engine_port kcptun_port
for l in "${losses[@]}"; do
  relay=$(free_port)
  python3 bench/mkcp/udp_loss_relay.py "$relay" "$kcp_server" "$l" 7 &
  pids+=($!)
  proxies+=$'\n'"  - {name: vm-kcp-$l, type: vmess, server: 127.0.0.1, port: $relay, uuid: $uuid, alterId: 0, cipher: none, network: mkcp, mkcp-opts: $kcpopts}"
  engine_port[$l]=$(free_port)
  tunnels+=$'\n'"  - tcp,127.0.0.1:${engine_port[$l]},127.0.0.1:$iperf,vm-kcp-$l"
  krelay=$(free_port)
  python3 bench/mkcp/udp_loss_relay.py "$krelay" "$kcptun_server" "$l" 7 &
  pids+=($!)
  kcptun_port[$l]=$(free_port)
  kcptun-client -r "127.0.0.1:$krelay" -l "127.0.0.1:${kcptun_port[$l]}" --crypt none --nocomp --ds 0 --ps 0 \
    --mode fast >"$work/kcptun-client-$l.log" 2>&1 &
  pids+=($!)
done
printf 'log-level: warning\n%s\n%s\nrules:\n  - MATCH,DIRECT\n' "$proxies" "$tunnels" >"$work/config.yaml"
taskset -c "${ENGINE_CPUS:-0}" "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
epid=$!
pids+=($epid)
tcp_port=$(cat "$work/port-tcp")
wait_port "$tcp_port"
for l in "${losses[@]}"; do wait_port "${engine_port[$l]}"; wait_port "${kcptun_port[$l]}"; done

cpu() { awk '{print $14 + $15}' "/proc/$epid/stat"; }
hz=$(getconf CLK_TCK)

printf '%-6s %12s %12s %12s %10s %10s %12s\n' loss vmess-tcp vmess-mkcp kcptun mkcp/tcp mkcp/kcptun cpu-ms/MB
for l in "${losses[@]}"; do
  t=() m=() k=() c=()
  for _ in $(seq "$rounds"); do
    t+=("$(iperf_tcp_rate "$tcp_port" "$seconds")")
    before=$(cpu)
    rate=$(iperf_tcp_rate "${engine_port[$l]}" "$seconds")
    after=$(cpu)
    m+=("$rate")
    mb=$(python3 -c "print($rate * $seconds / 8 / 1e6)")
    c+=("$(python3 -c "print(f'{($after - $before) * 1000 / $hz / $mb:.2f}' if $mb else 'n/a')")")
    k+=("$(iperf_tcp_rate "${kcptun_port[$l]}" "$seconds")")
  done
  tm=$(median "${t[@]}") mm=$(median "${m[@]}") km=$(median "${k[@]}")
  printf '%-6s %9.1f Mb %9.1f Mb %9.1f Mb %10s %10s %12s\n' "$l" "$(python3 -c "print($tm/1e6)")" \
    "$(python3 -c "print($mm/1e6)")" "$(python3 -c "print($km/1e6)")" "$(ratio "$mm" "$tm")" "$(ratio "$mm" "$km")" \
    "$(median "${c[@]}")"
done
