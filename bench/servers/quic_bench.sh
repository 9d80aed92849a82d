#!/usr/bin/env bash
# The engine's QUIC servers (TUIC, Hysteria 2, ShadowQUIC) with the engine's own
# clients, and the realm rendezvous server:
#  - stream relay: iperf3 downloads (-R) through a client engine's tunnel
#    port, over the protocol, to a server engine and on to iperf3's server,
#    against gtlsclient downloading a file from gtlsserver on the same
#    loopback (goal 0.7 or more), and against the engine's own Trojan
#    pair (TCP + TLS) in the same round on the same cores (goal 0.5 or
#    more for TUIC and Hysteria 2);
#  - datagrams: iperf3 UDP through the pair at 1168 and 3000 bytes, the
#    datagrams per second that arrive;
#  - realm: registers and connects (each answered by the registered server
#    over its event stream) per second.
# ShadowQUIC authenticates with JLS; its jls-upstream is the peer's
# gtlsserver. ROUNDS=n repeats the stream figures and prints medians.
# Usage: quic_bench.sh [build dir] [seconds]
# Cores: SERVER_CPU the server side, CLIENT_CPU the client side, IPERF_CPU
# iperf3.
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
need_tools iperf3 openssl python3 taskset gtlsserver gtlsclient
need_engine "$engine"
source bench/servers/pair.sh

uuid=5b3c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d

server_entry() {
  case "$2" in
    tuic) echo "{name: in, type: tuic, listen: 127.0.0.1, port: $1, users: {$uuid: bench-pw}, certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
    hysteria2) echo "{name: in, type: hysteria2, listen: 127.0.0.1, port: $1, users: {u: bench-pw}, certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
    shadowquic) echo "{name: in, type: shadowquic, listen: 127.0.0.1, port: $1, users: [{username: u, password: bench-pw}], jls-upstream: {addr: '127.0.0.1:$peer', sni: bench.example}}" ;;
    trojan) echo "{name: in, type: trojan, listen: 127.0.0.1, port: $1, users: [{username: u, password: bench-pw}], certificate: $3/cert.pem, private-key: $3/key.pem}" ;;
  esac
}
client_entry() {
  case "$2" in
    tuic) echo "{name: out, type: tuic, server: 127.0.0.1, port: $1, uuid: $uuid, password: bench-pw, sni: bench.example, skip-cert-verify: true, alpn: [h3], udp: true}" ;;
    hysteria2) echo "{name: out, type: hysteria2, server: 127.0.0.1, port: $1, password: bench-pw, sni: bench.example, skip-cert-verify: true, udp: true}" ;;
    shadowquic) echo "{name: out, type: shadowquic, server: 127.0.0.1, port: $1, username: u, password: bench-pw, sni: bench.example, udp: true}" ;;
    trojan) echo "{name: out, type: trojan, server: 127.0.0.1, port: $1, password: bench-pw, sni: bench.example, skip-cert-verify: true, udp: true}" ;;
  esac
}

# datagrams SIZE: datagrams per second that reached iperf3's server
# through $tunnel (offered at 1 Gbit/s).
datagrams() {
  local out
  for _ in 1 2 3; do
    if out=$(iperf3 -c 127.0.0.1 -p "$tunnel" -u -b 1G -l "$1" -t "$seconds" -J 2>/dev/null) &&
      python3 -c 'import json,sys; s=json.load(sys.stdin)["end"]["sum"]; print(int((s["packets"]-s["lost_packets"])/s["seconds"]))' <<<"$out" 2>/dev/null; then
      return
    fi
    sleep 0.5
  done
  echo 0
}

# The peer: gtlsclient fetching a file from gtlsserver, MB/s.
size=$((256 * 1024 * 1024))
mkdir -p "$work/www" "$work/dl"
truncate -s "$size" "$work/www/blob"
peer=$(free_port)
taskset -c "$server_cpu" gtlsserver --quiet -d "$work/www" 127.0.0.1 "$peer" "$work/key.pem" "$work/cert.pem" \
  >"$work/peer.log" 2>&1 &
pids+=($!)
sleep 0.5
peer_rate() {
  local start end
  rm -f "$work/dl/blob"
  start=$(date +%s.%N)
  taskset -c "$client_cpu" gtlsclient --quiet --exit-on-all-streams-close --download="$work/dl" \
    127.0.0.1 "$peer" "https://bench.example/blob" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  [ "$(stat -c %s "$work/dl/blob" 2>/dev/null || echo 0)" = "$size" ] || { echo 0; return; }
  python3 -c "print(f'{$size / 1e6 / ($end - $start):.1f}')"
}

declare -A stream to_trojan
peers=()
for r in $(seq "$rounds"); do
  p=$(peer_rate)
  peers+=("$p")
  echo "round $r gtlsclient from gtlsserver: $p MB/s"
  start_pair trojan
  b=$(iperf_tcp_rate "$tunnel" "$seconds" -R)
  tj=$(python3 -c "print(f'{$b / 8e6:.1f}')")
  stream[trojan]+=" $tj"
  echo "round $r trojan download: $tj MB/s"
  stop_pair
  for proto in tuic hysteria2 shadowquic; do
    start_pair "$proto" udp
    b=$(iperf_tcp_rate "$tunnel" "$seconds" -R)
    mbs=$(python3 -c "print(f'{$b / 8e6:.1f}')")
    stream[$proto]+=" $mbs"
    to_trojan[$proto]+=" $(ratio "$mbs" "$tj")"
    echo "round $r $proto download: $mbs MB/s ($(ratio "$mbs" "$p") of the peer, $(ratio "$mbs" "$tj") of trojan)"
    if [ "$r" = 1 ]; then
      for n in 1168 3000; do
        echo "$proto datagrams of $n bytes: $(datagrams "$n")/s"
      done
    fi
    stop_pair
  done
done
peer_med=$(median "${peers[@]}")
read -r -a v <<<"${stream[trojan]}"
echo "stream relay (medians): gtlsserver $peer_med MB/s, trojan pair $(median "${v[@]}") MB/s"
for proto in tuic hysteria2 shadowquic; do
  read -r -a v <<<"${stream[$proto]}"
  m=$(median "${v[@]}")
  read -r -a t <<<"${to_trojan[$proto]}"
  echo "$proto $m MB/s, ratio $(ratio "$m" "$peer_med"), to trojan (median of the rounds' ratios) $(median "${t[@]}")"
done

# The realm server: registers per second (one connection, keep-alive), then
# connects per second to one registered realm whose event stream answers
# every punch.
realm=$(free_port)
mixed=$(free_port)
mkdir -p "$work/realm"
printf 'log-level: warning\nmixed-port: %s\nlisteners:\n  - {name: rz, type: hysteria2-realm, listen: 127.0.0.1, port: %s, token: bench-tk, max-realms: 100000, max-realms-per-ip: 100000}\nrules:\n  - MATCH,DIRECT\n' \
  "$mixed" "$realm" >"$work/realm/config.yaml"
taskset -c "$server_cpu" "$engine" -d "$work/realm" -f "$work/realm/config.yaml" >"$work/realm/log" 2>&1 &
pids+=($!)
wait_port "$realm"
taskset -c "$client_cpu" python3 - "$realm" "$seconds" <<'PY'
import http.client, json, sys, threading, time, os
port, seconds = int(sys.argv[1]), float(sys.argv[2])
auth = {"Authorization": "Bearer bench-tk", "Content-Type": "application/json"}
body = json.dumps({"addresses": ["198.51.100.2:443"]})
c = http.client.HTTPConnection("127.0.0.1", port)
n, end = 0, time.time() + seconds
while time.time() < end:
    c.request("POST", "/v1/r%d" % n, body, auth)
    r = c.getresponse(); r.read()
    if r.status != 200: sys.exit("register: %d" % r.status)
    n += 1
print("realm registers: %d/s" % int(n / seconds))
c.request("POST", "/v1/bench", body, auth)
r = c.getresponse(); session = json.loads(r.read())["session_id"]
def answer():
    e = http.client.HTTPConnection("127.0.0.1", port)
    e.request("GET", "/v1/bench/events", headers={"Authorization": "Bearer " + session})
    s = e.getresponse()
    a = http.client.HTTPConnection("127.0.0.1", port)
    while True:
        line = s.fp.readline()
        if not line: return
        if line.startswith(b"data: "):
            nonce = json.loads(line[6:])["nonce"]
            a.request("POST", "/v1/bench/connects/" + nonce, body,
                      {"Authorization": "Bearer " + session, "Content-Type": "application/json"})
            r = a.getresponse(); r.read()
threading.Thread(target=answer, daemon=True).start()
time.sleep(0.3)
n, end = 0, time.time() + seconds
while time.time() < end:
    q = json.dumps({"addresses": ["203.0.113.9:5000"], "nonce": os.urandom(16).hex(), "obfs": os.urandom(32).hex()})
    c.request("POST", "/v1/bench/connect", q, auth)
    r = c.getresponse(); r.read()
    if r.status != 200: sys.exit("connect: %d" % r.status)
    n += 1
print("realm connects: %d/s" % int(n / seconds))
PY
