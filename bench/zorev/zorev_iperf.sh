#!/usr/bin/env bash
# VMess over mekya against VMess over mKCP on plain UDP, in one run:
# iperf3 through an engine tunnel port and the "vmess" outbound to the
# test-only VMess server in its zorev mode (HTTP/2 in the clear, no TLS, so
# both legs carry the same mKCP conversation without encryption around it)
# and in its mkcp mode. Both run mKCP with its capacities raised
# (uplink/downlink 100 MiB/s); mekya polls every 50 ms, waits 2 ms for
# more packets and keeps 4 responses open of 30 s each. Then mekya through
# nginx as its TLS front, with http2 on (its request-body window raised to
# 1m) and off: HTTP/2 against HTTP/1.1 (goal: 0.7 or more). ROUNDS=n
# takes medians of n runs; the engine runs on core ENGINE_CPUS (0), nginx
# on FRONT_CPUS (1).
# Usage: zorev_iperf.sh [build dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-rel}"
seconds="${2:-5}"
rounds="${ROUNDS:-3}"
engine="$build/core/veltrane-core"
server="$build/tests/vmess/vmess_test_server"
source bench/common.sh
need_tools iperf3 python3 openssl
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (scripts/install-deps.sh installs it)"; exit 1; }
need_engine "$engine"
[ -x "$server" ] || { echo "no test server at $server: build the vmess_test_server target"; exit 1; }
uuid=5b1c7e6e-2f61-4f0a-9d1f-3f2a6b8e9c10

# One iperf3 server per leg: a finished test's conversation keeps the
# server side of its streams open for mKCP's 4 s of peer termination, and
# iperf3 serves one test at a time.
iperf=$(free_port)
iperf3 -s -p "$iperf" -B 127.0.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
iperf_z=$(free_port)
iperf3 -s -p "$iperf_z" -B 127.0.0.1 >"$work/iperf-z.log" 2>&1 &
pids+=($!)
kcp_server=$(free_port)
"$server" "$kcp_server" x x "$uuid" 0 plain mkcp - - 0 >"$work/vm-kcp.log" 2>&1 &
pids+=($!)
zorev_server=$(free_port)
"$server" "$zorev_server" x x "$uuid" 0 plain zorev 30000 4096 4 >"$work/vm-zorev.log" 2>&1 &
pids+=($!)
iperf_h2=$(free_port)
iperf3 -s -p "$iperf_h2" -B 127.0.0.1 >"$work/iperf-h2.log" 2>&1 &
pids+=($!)
iperf_h1=$(free_port)
iperf3 -s -p "$iperf_h1" -B 127.0.0.1 >"$work/iperf-h1.log" 2>&1 &
pids+=($!)

# nginx as the TLS front of the zorev server: one port with http2, one without.
# The http2 port raises http2_body_preread_size from 64k to 1m, as a front
# taking uploads over HTTP/2 is set up: it is the window nginx grants each
# request body at once, and past it a body waits for WINDOW_UPDATEs that
# come only as nginx passes the body on. The client keeps its bodies within
# the window the front grants, so it sends a burst as fewer, larger bodies.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
front_h2=$(free_port)
front_h1=$(free_port)
mkdir -p "$work/ngx"
front() {
  cat <<NGX
  server {
    listen 127.0.0.1:$1 ssl$2;${3:-}
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    client_max_body_size 0;
    location / {
      proxy_pass http://127.0.0.1:$zorev_server;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 60s;
    }
  }
NGX
}
cat >"$work/nginx.conf" <<NGX
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/ngx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/ngx/body;
  proxy_temp_path $work/ngx/proxy;
  fastcgi_temp_path $work/ngx/fastcgi;
  uwsgi_temp_path $work/ngx/uwsgi;
  scgi_temp_path $work/ngx/scgi;
$(front "$front_h2" " http2" "
    http2_body_preread_size 1m;")
$(front "$front_h1" "")
}
NGX
taskset -c "${FRONT_CPUS:-1}" "$nginx" -p "$work/ngx" -c "$work/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$iperf"
wait_port "$iperf_z"
wait_port "$iperf_h2"
wait_port "$iperf_h1"
wait_port "$kcp_server"
wait_port "$zorev_server"
wait_port "$front_h2"
wait_port "$front_h1"

kcpopts="{uplink-capacity: 100, downlink-capacity: 100}"
kcp_port=$(free_port)
zorev_port=$(free_port)
h2_port=$(free_port)
h1_port=$(free_port)
zopts() { echo "{url: \"https://bench.test:$1/mekya\", polling-interval-initial: 50, max-write-delay: 2, kcp: $kcpopts}"; }
cat >"$work/config.yaml" <<YAML
log-level: warning
proxies:
  - {name: vm-kcp, type: vmess, server: 127.0.0.1, port: $kcp_server, uuid: $uuid, alterId: 0, cipher: none, network: mkcp, mkcp-opts: $kcpopts}
  - {name: vm-zorev, type: vmess, server: 127.0.0.1, port: $zorev_server, uuid: $uuid, alterId: 0, cipher: none, network: zorev, zorev-opts: {polling-interval-initial: 50, max-write-delay: 2, kcp: $kcpopts}}
  - {name: vm-h2, type: vmess, server: 127.0.0.1, port: $front_h2, tls: true, servername: bench.test, skip-cert-verify: true, uuid: $uuid, alterId: 0, cipher: none, network: zorev, zorev-opts: $(zopts "$front_h2")}
  - {name: vm-h1, type: vmess, server: 127.0.0.1, port: $front_h1, tls: true, servername: bench.test, skip-cert-verify: true, uuid: $uuid, alterId: 0, cipher: none, network: zorev, zorev-opts: $(zopts "$front_h1")}
tunnels:
  - tcp,127.0.0.1:$kcp_port,127.0.0.1:$iperf,vm-kcp
  - tcp,127.0.0.1:$zorev_port,127.0.0.1:$iperf_z,vm-zorev
  - tcp,127.0.0.1:$h2_port,127.0.0.1:$iperf_h2,vm-h2
  - tcp,127.0.0.1:$h1_port,127.0.0.1:$iperf_h1,vm-h1
rules:
  - MATCH,DIRECT
YAML
taskset -c "${ENGINE_CPUS:-0}" "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
epid=$!
pids+=($epid)
wait_port "$kcp_port"
wait_port "$zorev_port"
wait_port "$h2_port"
wait_port "$h1_port"
# Those probes opened conversations to the iperf3 servers; let them end.
sleep 6

cpu() { awk '{print $14 + $15}' "/proc/$epid/stat"; }
hz=$(getconf CLK_TCK)
per_mb() { python3 -c "mb=$1*$seconds/8/1e6; print(f'{($3-$2)*1000/$hz/mb:.2f}' if mb else 'n/a')"; }

k=() z=() kc=() zc=() h2=() h1=() hr=()
for _ in $(seq "$rounds"); do
  b=$(cpu); r=$(iperf_tcp_rate "$kcp_port" "$seconds"); a=$(cpu); k+=("$r"); kc+=("$(per_mb "$r" "$b" "$a")")
  b=$(cpu); r=$(iperf_tcp_rate "$zorev_port" "$seconds"); a=$(cpu); z+=("$r"); zc+=("$(per_mb "$r" "$b" "$a")")
  sleep 6
  r2=$(iperf_tcp_rate "$h2_port" "$seconds")
  sleep 6
  r1=$(iperf_tcp_rate "$h1_port" "$seconds")
  h2+=("$r2"); h1+=("$r1"); hr+=("$(ratio "$r2" "$r1")")
  # The conversations of this round wind down first.
  sleep 6
done
km=$(median "${k[@]}") zm=$(median "${z[@]}")
printf '%12s %12s %12s %14s %14s\n' vmess-mkcp vmess-zorev zorev/mkcp mkcp-cpu-ms/MB zorev-cpu-ms/MB
printf '%9.1f Mb %9.1f Mb %12s %14s %14s\n' "$(python3 -c "print($km/1e6)")" "$(python3 -c "print($zm/1e6)")" \
  "$(ratio "$zm" "$km")" "$(median "${kc[@]}")" "$(median "${zc[@]}")"
echo "runs: mkcp ${k[*]}; zorev ${z[*]}"
printf 'through nginx: h2 %.1f Mb, http/1.1 %.1f Mb (runs: h2 %s; http/1.1 %s)\n' \
  "$(python3 -c "print($(median "${h2[@]}")/1e6)")" "$(python3 -c "print($(median "${h1[@]}")/1e6)")" "${h2[*]}" "${h1[*]}"
goal "mekya h2 / http/1.1" "$(median "${hr[@]}")" 0.7
