#!/usr/bin/env bash
# Our HTTP/3 server against gtlsserver, in the same run: gtlsclient fetches
# SIZE bytes ROUNDS times from each (zeros; gtlsserver reads a sparse file),
# on loopback, each server on one core.
# Usage: http3_bench.sh [build dir] [rounds] [size]; prints MB/s of both and
# the ratio of ours to gtlsserver (goal: 0.8 or more).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
rounds="${2:-5}"
size="${3:-104857600}"
server="$build/bench/http3/bench_http3_server"
source bench/common.sh
need_tools gtlsserver gtlsclient openssl python3 taskset
[ -x "$server" ] || { echo "no $server: build the bench_http3_server target"; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
mkdir -p "$work/www" "$work/dl"
truncate -s "$size" "$work/www/$size"

# fetch PORT: seconds for ROUNDS fetches, each checked for its size.
fetch() {
  local start end
  start=$(date +%s.%N)
  for _ in $(seq "$rounds"); do
    rm -f "$work/dl/$size"
    taskset -c "${CLIENT_CPU:-1}" gtlsclient --quiet --exit-on-all-streams-close --download="$work/dl" \
      127.0.0.1 "$1" "https://localhost/$size" >/dev/null 2>&1 || true
    [ "$(stat -c %s "$work/dl/$size" 2>/dev/null || echo 0)" = "$size" ] || { echo "short download from port $1"; exit 1; }
  done
  end=$(date +%s.%N)
  python3 -c "print($end - $start)"
}

peer=$(free_port)
taskset -c "${SERVER_CPU:-0}" gtlsserver --quiet -d "$work/www" 127.0.0.1 "$peer" "$work/key.pem" "$work/cert.pem" \
  >"$work/peer.log" 2>&1 &
pids+=($!)
ours=$(free_port)
taskset -c "${SERVER_CPU:-0}" "$server" "$ours" "$work/cert.der" "$work/key.pem" >"$work/ours.log" 2>&1 &
pids+=($!)
sleep 0.5

t_peer=$(fetch "$peer")
t_ours=$(fetch "$ours")
mb=$(python3 -c "print($size * $rounds / 1e6)")
r_peer=$(python3 -c "print(f'{$mb / $t_peer:.1f}')")
r_ours=$(python3 -c "print(f'{$mb / $t_ours:.1f}')")
echo "gtlsserver: $r_peer MB/s"
echo "ours:       $r_ours MB/s"
echo "ratio:      $(ratio "$r_ours" "$r_peer")"
