#!/usr/bin/env bash
# The control API's request rate under wrk: GET /version and GET /proxies
# of a running engine against nginx serving the same /version body as a
# file, in the same run on the same machine. Usage: api_wrk.sh [build dir]
# [seconds]; prints requests per second and the engine's share of nginx's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-5}"
engine="$build/core/veltrane-core"
source bench/common.sh
need_tools wrk nginx python3
need_engine "$engine"


api=$(free_port)
web=$(free_port)
{
  echo "external-controller: 127.0.0.1:$api"
  echo "log-level: warning"
  echo "proxies:"
  for i in $(seq 20); do echo "  - {name: p$i, type: socks5, server: 127.0.0.1, port: 1}"; done
  echo "proxy-groups:"
  echo "  - {name: G, type: select, proxies: [DIRECT, $(seq -s, -f 'p%g' 20)]}"
} >"$work/config.yaml"
"$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)

mkdir -p "$work/www"
printf '{"meta":true,"version":"v1.1.4"}\n' >"$work/www/version"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$web;
    root $work/www;
    default_type application/json;
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" &
pids+=($!)
wait_port "$api"
wait_port "$web"

rate() {  # requests per second that wrk reports for a URL
  wrk -t2 -c32 -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
nginx_rate=$(rate "http://127.0.0.1:$web/version")
version_rate=$(rate "http://127.0.0.1:$api/version")
proxies_rate=$(rate "http://127.0.0.1:$api/proxies")
printf '%-28s %12s req/s\n' "nginx /version (file)" "$nginx_rate"
printf '%-28s %12s req/s  (%s of nginx)\n' "engine /version" "$version_rate" \
  "$(awk -v a="$version_rate" -v b="$nginx_rate" 'BEGIN {printf "%.2f", a / b}')"
printf '%-28s %12s req/s  (%s of nginx)\n' "engine /proxies (22 records)" "$proxies_rate" \
  "$(awk -v a="$proxies_rate" -v b="$nginx_rate" 'BEGIN {printf "%.2f", a / b}')"
