#!/usr/bin/env bash
# An inner TLS 1.3 bulk download (curl from nginx over HTTPS) through an
# engine tunnel port three ways in the same run: VLESS with the Vision flow
# over TLS (direct mode after the handshake), VLESS over TLS without a flow
# (the inner TLS encrypted twice), and a DIRECT tunnel (the plain splice
# relay carrying the same inner TLS). Both VLESS paths go to the test-only
# server of tests/vless. Prints MB/s and the ratios (goals: Vision at least
# 1.3x VLESS over TLS, and 0.9x the plain relay).
# Usage: [PARALLEL=n] vision_bench.sh [build dir] [megabytes] [rounds]
# (PARALLEL downloads at once, 4 by default; ENGINE_CPUS below)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
size="${2:-512}"
rounds="${3:-3}"
parallel="${PARALLEL:-4}"
# ENGINE_CPUS=list runs the engine and the VLESS server on those CPUs alone,
# so curl and nginx (the inner TLS at both ends) do not share them.
pin=""
[ -n "${ENGINE_CPUS:-}" ] && pin="taskset -c $ENGINE_CPUS"
engine="$build/core/veltrane-core"
server="$build/tests/vless/vless_test_server"
source bench/common.sh
need_tools nginx curl openssl python3
need_engine "$engine"
[ -x "$server" ] || { echo "no test server at $server"; exit 1; }

uuid=0f3c2a5e-7b1d-4e8a-9c6f-2d4b8a1e3f70
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null
mkdir -p "$work/www"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/www/big"
# nginx workers read it as another user.
chmod 755 "$work" "$work/www" && chmod 644 "$work/www/big"

origin=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$origin ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
vport=$(free_port)
$pin "$server" "$vport" "$work/cert.pem" "$work/key.pem" "$uuid" tls tcp 2>"$work/server.log" &
pids+=($!)

declare -A port
for k in vision tls direct; do port[$k]=$(free_port); done
tlskeys="tls: true, servername: bench.example, skip-cert-verify: true"
cat >"$work/config.yaml" <<CONF
log-level: warning
proxies:
  - {name: vision, type: vless, server: 127.0.0.1, port: $vport, uuid: $uuid, flow: xtls-rprx-vision, $tlskeys}
  - {name: tls, type: vless, server: 127.0.0.1, port: $vport, uuid: $uuid, $tlskeys}
tunnels:
  - tcp,127.0.0.1:${port[vision]},127.0.0.1:$origin,vision
  - tcp,127.0.0.1:${port[tls]},127.0.0.1:$origin,tls
  - tcp,127.0.0.1:${port[direct]},127.0.0.1:$origin,DIRECT
rules:
  - MATCH,DIRECT
CONF
$pin "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$origin"
wait_port "$vport"
for k in vision tls direct; do wait_port "${port[$k]}"; done

# The best of the rounds, in MB/s, of $parallel downloads at once (one curl
# decrypting the inner TLS is slower than the relays, so one download would
# measure curl).
rate() {
  local best=0
  for _ in $(seq "$rounds"); do
    local r=0 i
    for i in $(seq "$parallel"); do
      curl -sk --tlsv1.3 -o /dev/null -w '%{speed_download}' "https://127.0.0.1:$1/big" >"$work/rate.$i" || echo 0 >"$work/rate.$i" &
    done
    wait_curls
    for i in $(seq "$parallel"); do r=$(python3 -c "print($r + $(cat "$work/rate.$i"))"); done
    best=$(python3 -c "print(round(max($best, $r / 1e6), 1))")
  done
  echo "$best"
}
# Waits for the curls only (the servers in $pids run on).
wait_curls() {
  local p
  for p in $(jobs -p); do
    case " ${pids[*]} " in *" $p "*) ;; *) wait "$p" || true ;; esac
  done
}

v=$(rate "${port[vision]}")
t=$(rate "${port[tls]}")
d=$(rate "${port[direct]}")
printf "%-28s %10s MB/s\n" "vless+vision (direct)" "$v" "vless over tls" "$t" "plain relay (DIRECT)" "$d"
# goal NAME A B FLOOR: A / B against its floor.
goal() {
  local r
  r=$(ratio "$2" "$3")
  printf '%s: %s (goal >= %s): %s\n' "$1" "$r" "$4" \
    "$(python3 -c "print('goal met' if '$r' != 'n/a' and $r >= $4 else 'below goal')")"
}
goal "vision / vless-tls" "$v" "$t" 1.3
goal "vision / plain relay" "$v" "$d" 0.9
