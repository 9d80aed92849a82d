#!/usr/bin/env bash
# TCP throughput through the engine's openvpn outbound against Debian's
# openvpn client, same server, same run. Two network namespaces of the
# script's own joined by a veth pair: in "server", openvpn servers over UDP
# (10.8.0.1) and TCP (10.8.1.1) with an iperf3 server behind each; in
# "client", Debian's openvpn client (the reference, kernel TCP through its
# tun) and the engine, whose tunnel port carries iperf3 through the
# outbound to the same iperf3 server. Per data cipher and transport, each
# round measures both paths; medians over the rounds. Needs root; the
# machine's own routes are never touched.
#
# Usage: ovpn_iperf.sh [build dir] [seconds]
#   ROUNDS=3      rounds
#   CIPHERS="AES-256-GCM CHACHA20-POLY1305 AES-256-CBC"
#   PROTOS="udp tcp"
#   OVPN_CPUS (the servers), ENGINE_CPUS (the engine and, in its turn, the
#   reference client), IPERF_CPUS  taskset lists (unset: not pinned)
# On the shared machine:
#   OVPN_CPUS=0 ENGINE_CPUS=1 IPERF_CPUS=2 flock /tmp/bench.lock bench/openvpn/ovpn_iperf.sh build-rel
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
ciphers="${CIPHERS:-AES-256-GCM CHACHA20-POLY1305 AES-256-CBC}"
protos="${PROTOS:-udp tcp}"
engine="$(pwd)/$build/core/veltrane-core"
source bench/common.sh
need_tools iperf3 ip python3 openvpn openssl
need_engine "$engine"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }

veth_namespaces ovb 10.97.0

# A test CA with P-256 keys; serverAuth and clientAuth certificates.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj /CN=bench-ca 2>/dev/null
  printf 'extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n' >server.ext
  printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n' >client.ext
  for n in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null
    openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.crt 2>/dev/null
  done
)
all="AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC"
# One server per transport: udp on 1194 (10.8.0.0/24), tcp on 1195 (10.8.1.0/24).
for i in 0 1; do
  proto=udp
  [ $i -eq 1 ] && proto=tcp-server
  cat >"$work/server$i.conf" <<CONF
dev tun$i
dev-type tun
topology subnet
server 10.8.$i.0 255.255.255.0
proto $proto
local 10.97.0.1
port $((1194 + i))
ca $work/ca.crt
cert $work/server.crt
key $work/server.key
dh none
data-ciphers $all
auth SHA256
disable-dco
keepalive 10 60
duplicate-cn
sndbuf 4194304
rcvbuf 4194304
verb 1
CONF
  inns "$sns" "${OVPN_CPUS:-}" openvpn --config "$work/server$i.conf" >"$work/server$i.log" 2>&1 &
  pids+=($!)
done
for _ in $(seq 100); do
  grep -q "Initialization Sequence Completed" "$work/server0.log" && grep -q "Initialization Sequence Completed" "$work/server1.log" && break
  sleep 0.1
done
for i in 0 1; do
  inns "$sns" "${IPERF_CPUS:-}" iperf3 -s -B "10.8.$i.1" -p 5201 >/dev/null 2>&1 &
  pids+=($!)
done
sleep 0.5

indent() { sed 's/^/      /' "$1"; }

# start_pair CIPHER PROTO: the reference client and the engine, both up.
start_pair() {
  local cipher=$1 proto=$2 i=0 cproto=udp
  [ "$proto" = tcp ] && i=1 && cproto=tcp-client
  inns "$cns" "${ENGINE_CPUS:-}" openvpn --client --dev tun9 --dev-type tun --proto "$cproto" --remote 10.97.0.1 $((1194 + i)) \
    --ca "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key" --data-ciphers "$cipher" --auth SHA256 \
    --disable-dco --nobind --sndbuf 4194304 --rcvbuf 4194304 --verb 1 >"$work/client.log" 2>&1 &
  refpid=$!
  mkdir -p "$work/home"
  cat >"$work/home/config.yaml" <<CONF
log-level: warning
mixed-port: 17891
proxies:
  - name: ovpn
    type: openvpn
    server: 10.97.0.1
    port: $((1194 + i))
    proto: $proto
    cipher: $cipher
    data-ciphers: [$cipher]
    auth: SHA256
    ca: |
$(indent "$work/ca.crt")
    cert: |
$(indent "$work/client.crt")
    key: |
$(indent "$work/client.key")
tunnels:
  - tcp,127.0.0.1:15202,10.8.$i.1:5201,ovpn
rules:
  - MATCH,ovpn
CONF
  inns "$cns" "${ENGINE_CPUS:-}" "$engine" -d "$work/home" -f "$work/home/config.yaml" >"$work/engine.log" 2>&1 &
  enginepid=$!
  for _ in $(seq 200); do grep -q "Initialization Sequence Completed" "$work/client.log" && break; sleep 0.1; done
  for _ in $(seq 200); do C bash -c "exec 3<>/dev/tcp/127.0.0.1/17891" 2>/dev/null && break; sleep 0.1; done
  server_ip="10.8.$i.1"
}
stop_pair() {
  kill "$refpid" "$enginepid" 2>/dev/null || true
  wait "$refpid" "$enginepid" 2>/dev/null || true
}

# rate HOST PORT: bits per second received, 0 when every try failed.
rate() {
  local out
  for _ in 1 2 3 4 5; do
    if out=$(ip netns exec "$cns" iperf3 -c "$1" -p "$2" -t "$seconds" -J 2>/dev/null) &&
      python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$out" 2>/dev/null; then
      return
    fi
    sleep 0.5
  done
  echo 0
}

declare -A got
for proto in $protos; do
  for cipher in $ciphers; do
    start_pair "$cipher" "$proto"
    for r in $(seq "$rounds"); do
      ref=$(rate "$server_ip" 5201)
      ours=$(rate 127.0.0.1 15202)
      got["ref $proto $cipher"]+=" $ref"
      got["ours $proto $cipher"]+=" $ours"
      got["ratio $proto $cipher"]+=" $(ratio "$ours" "$ref")"
      echo "round $r, $proto $cipher: openvpn client $((ref / 1000000)) Mbit/s, outbound $((ours / 1000000)) Mbit/s"
    done
    stop_pair
  done
done
echo
echo "| transport | cipher | openvpn client Mbit/s | outbound Mbit/s | ratio |"
echo "|---|---|---|---|---|"
for proto in $protos; do
  for cipher in $ciphers; do
    k="$proto $cipher"
    # shellcheck disable=SC2086
    echo "| $proto | $cipher | $(median ${got["ref $k"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["ours $k"]} | awk '{printf "%.0f", $1/1e6}') | $(median ${got["ratio $k"]}) |"
  done
done
