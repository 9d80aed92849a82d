#!/usr/bin/env bash
# The engine's protocol servers against the peers' own servers, in one run:
#   - iperf3 through ss-tunnel (ss-local's forwarding mode) to the engine's
#     shadowsocks listener and to ss-server, same method, per method;
#   - iperf3 through trojan's client (forward mode) to the engine's trojan
#     listener and to trojan as server (TLS with a throw-away certificate);
#   - resident memory per idle client connection: IDLE connections (5000 by
#     default) through ss-tunnel to each server, one byte echoed on each so
#     every relay is set up, the server's growth divided by the count.
# TCP in both directions; ROUNDS=n repeats each pair back to back and
# prints the median ratio (ours / peer; goal 1.0 or more for speed, at
# most 1.5 for memory). METHODS="m1 m2" picks the methods, TROJAN=0 skips
# trojan and IDLE=0 the memory figure.
# Usage: servers_bench.sh [build dir] [seconds]
# Cores (within what the caller allows): SERVER_CPU runs the server under
# test (ours or the peer's), CLIENT_CPU the client side (ss-tunnel, trojan
# client), IPERF_CPU iperf3 and the origins.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-1}"
idle="${IDLE:-5000}"
server_cpu="${SERVER_CPU:-0}"
client_cpu="${CLIENT_CPU:-1}"
iperf_cpu="${IPERF_CPU:-2}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ss-server ss-tunnel trojan openssl python3 taskset
need_engine "$engine"
ulimit -n "$(ulimit -Hn)"

# Foreground commands on a core. (Background ones call taskset directly, so
# that $! is the program's own pid and the clean-up reaches it.)
on() { local cpu=$1; shift; taskset -c "$cpu" "$@"; }
# The iperf3 clients of iperf_tcp_rate on their core.
iperf3() { taskset -c "$iperf_cpu" /usr/bin/iperf3 "$@"; }

read -r -a methods <<<"${METHODS:-aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 aes-256-cfb}"
iperf=$(free_port)
taskset -c "$iperf_cpu" /usr/bin/iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null

# The engine serves every method and trojan from one process.
declare -A peer ours peer_tunnel our_tunnel
listeners="listeners:"
for m in "${methods[@]}"; do
  peer[$m]=$(free_port)
  ours[$m]=$(free_port)
  taskset -c "$server_cpu" ss-server -s 127.0.0.1 -p "${peer[$m]}" -k "bench-$m" -m "$m" >"$work/ss-$m.log" 2>&1 &
  pids+=($!)
  listeners+=$'\n'"  - {name: ss-$m, type: shadowsocks, listen: 127.0.0.1, port: ${ours[$m]}, cipher: $m, password: bench-$m, udp: false}"
  peer_tunnel[$m]=$(free_port)
  our_tunnel[$m]=$(free_port)
  taskset -c "$client_cpu" ss-tunnel -s 127.0.0.1 -p "${peer[$m]}" -b 127.0.0.1 -l "${peer_tunnel[$m]}" -k "bench-$m" -m "$m" \
    -L "127.0.0.1:$iperf" >"$work/tunnel-peer-$m.log" 2>&1 &
  pids+=($!)
  taskset -c "$client_cpu" ss-tunnel -s 127.0.0.1 -p "${ours[$m]}" -b 127.0.0.1 -l "${our_tunnel[$m]}" -k "bench-$m" -m "$m" \
    -L "127.0.0.1:$iperf" >"$work/tunnel-ours-$m.log" 2>&1 &
  pids+=($!)
done
trojan_peer=$(free_port)
trojan_ours=$(free_port)
listeners+=$'\n'"  - {name: tj, type: trojan, listen: 127.0.0.1, port: $trojan_ours, users: [{username: bench, password: bench-pw}], certificate: $work/cert.pem, private-key: $work/key.pem}"
cat >"$work/trojan-server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $trojan_peer, "remote_addr": "127.0.0.1",
 "remote_port": $iperf, "password": ["bench-pw"], "log_level": 2,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "alpn": ["http/1.1"]}}
JSON
taskset -c "$server_cpu" trojan -c "$work/trojan-server.json" >"$work/trojan-server.log" 2>&1 &
pids+=($!)
declare -A forward
for side in peer ours; do
  forward[$side]=$(free_port)
  target=$trojan_peer
  [ "$side" = ours ] && target=$trojan_ours
  cat >"$work/forward-$side.json" <<JSON
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": ${forward[$side]}, "remote_addr": "127.0.0.1",
 "remote_port": $target, "target_addr": "127.0.0.1", "target_port": $iperf, "password": ["bench-pw"],
 "log_level": 2, "ssl": {"verify": false, "verify_hostname": false, "sni": "bench.example"}}
JSON
  taskset -c "$client_cpu" trojan -c "$work/forward-$side.json" >"$work/forward-$side.log" 2>&1 &
  pids+=($!)
done
printf 'log-level: warning\n%s\nrules:\n  - MATCH,DIRECT\n' "$listeners" >"$work/config.yaml"
taskset -c "$server_cpu" "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
engine_pid=$!
pids+=($engine_pid)
wait_port "$iperf"
for m in "${methods[@]}"; do
  for p in "${peer[$m]}" "${ours[$m]}" "${peer_tunnel[$m]}" "${our_tunnel[$m]}"; do wait_port "$p"; done
done
for p in "$trojan_peer" "$trojan_ours" "${forward[peer]}" "${forward[ours]}"; do wait_port "$p"; done

# pair NAME OUR_PORT PEER_PORT: both paths back to back, per direction and
# round; the median ratio per direction.
pair() {
  local name=$1 o_port=$2 p_port=$3
  for dir in up down; do
    local extra="" rs=""
    [ "$dir" = down ] && extra="-R"
    for _ in $(seq "$rounds"); do
      local o p r
      o=$(iperf_tcp_rate "$o_port" "$seconds" $extra)
      p=$(iperf_tcp_rate "$p_port" "$seconds" $extra)
      r=$(ratio "$o" "$p")
      rs+=" $r"
      printf '%-26s %-9s %9d Mb %9d Mb %7s\n' "$name" "tcp-$dir" "$((o / 1000000))" "$((p / 1000000))" "$r"
    done
    if [ "$rounds" -gt 1 ]; then
      printf '%-26s %-9s %25s %7s\n' "$name" "tcp-$dir" "median of $rounds" "$(median $rs)"
    fi
  done
}

printf '%-26s %-9s %12s %12s %7s\n' server test ours peer ratio
for m in "${methods[@]}"; do pair "ss $m" "${our_tunnel[$m]}" "${peer_tunnel[$m]}"; done
[ "${TROJAN:-1}" = 0 ] || pair "trojan" "${forward[ours]}" "${forward[peer]}"

# Idle connections: an echo origin, one ss-tunnel per server, the clients
# in this script's python (one byte each way, then held).
[ "$idle" -gt 0 ] || exit 0
echo_port=$(free_port)
cat >"$work/echo.py" <<'PY'
import asyncio, sys
async def serve(r, w):
    try:
        while (b := await r.read(1024)):
            w.write(b)
            await w.drain()
    except Exception:
        pass
async def main():
    s = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await s.serve_forever()
asyncio.run(main())
PY
cat >"$work/hold.py" <<'PY'
# hold.py PORT COUNT PID: opens COUNT connections to PORT, echoes one byte
# on each, then prints PID's resident growth per connection in KiB.
import asyncio, sys
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
async def one(port, held):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b"x")
    await w.drain()
    if await r.readexactly(1) != b"x":
        raise SystemExit("bad echo")
    held.append(w)
async def main():
    port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    held = []
    # Warm-up: the first connections grow pools that later ones reuse.
    for _ in range(50):
        await one(port, held)
    await asyncio.sleep(1)
    before = rss(pid)
    for i in range(0, count, 100):
        await asyncio.gather(*(one(port, held) for _ in range(min(100, count - i))))
    await asyncio.sleep(2)
    after = rss(pid)
    print(f"{(after - before) / count:.2f}")
    for w in held:
        w.close()
asyncio.run(main())
PY
taskset -c "$iperf_cpu" python3 "$work/echo.py" "$echo_port" >"$work/echo.log" 2>&1 &
pids+=($!)
m=aes-128-gcm
idle_peer=$(free_port)
taskset -c "$server_cpu" ss-server -s 127.0.0.1 -p "$idle_peer" -k "bench-$m" -m "$m" >"$work/ss-idle.log" 2>&1 &
idle_peer_pid=$!
pids+=($idle_peer_pid)
declare -A idle_tunnel
for side in peer ours; do
  idle_tunnel[$side]=$(free_port)
  target=$idle_peer
  [ "$side" = ours ] && target=${ours[$m]}
  taskset -c "$client_cpu" ss-tunnel -s 127.0.0.1 -p "$target" -b 127.0.0.1 -l "${idle_tunnel[$side]}" -k "bench-$m" -m "$m" \
    -L "127.0.0.1:$echo_port" >"$work/idle-$side.log" 2>&1 &
  pids+=($!)
done
for p in "$echo_port" "$idle_peer" "${idle_tunnel[peer]}" "${idle_tunnel[ours]}"; do wait_port "$p"; done
o=$(on "$iperf_cpu" python3 "$work/hold.py" "${idle_tunnel[ours]}" "$idle" "$engine_pid")
p=$(on "$iperf_cpu" python3 "$work/hold.py" "${idle_tunnel[peer]}" "$idle" "$idle_peer_pid")
printf '%-26s %-9s %9s KiB %9s KiB %7s\n' "ss $m" "idle-rss" "$o" "$p" "$(ratio "$o" "$p")"
