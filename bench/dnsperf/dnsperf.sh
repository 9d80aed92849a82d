#!/usr/bin/env bash
# Answers per second of the engine's DNS server against dnsmasq, both
# driven by dnsperf with 8 clients, in two cases: cached answers only, and
# half of the queries cache misses that go to the loopback upstream. The
# engine (default enhanced mode, so the whole handler chain runs) and
# dnsmasq (a caching forwarder) serve on the same cores; dnsperf and the
# upstream (bench_dns_upstream: TTL 3600 for the n* names, TTL 0, never
# cached, for the m* names) run on the others. Each server's cache is
# warmed with every cached name first; the runs alternate.
# Usage: dnsperf.sh [build dir] [seconds] [rounds]. SERVER_CPUS and
# CLIENT_CPUS (taskset lists) override the split of the machine's cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
seconds="${2:-10}"
rounds="${3:-3}"
engine="${ENGINE:-$build/core/veltrane-core}"
upstream_bin="$build/bench/dnsperf/bench_dns_upstream"
names=2000
source bench/common.sh
need_tools dnsperf dnsmasq taskset python3
need_engine "$engine"
[ -x "$upstream_bin" ] || { echo "no upstream at $upstream_bin: build the bench_dns_upstream target"; exit 1; }

cpus=$(nproc)
half=$((cpus / 2))
[ "$half" -ge 1 ] || half=1
server_cpus="${SERVER_CPUS:-0-$((half - 1))}"
client_cpus="${CLIENT_CPUS:-$((cpus > 1 ? half : 0))-$((cpus - 1))}"

# Each name its own address (RFC 2544's benchmark range): answers only.
for i in $(seq "$names"); do echo "n$i.bench.test A"; done >"$work/names.txt"
for i in $(seq "$names"); do printf 'n%d.bench.test A\nm%d.bench.test A\n' "$i" "$i"; done >"$work/mixed.txt"

upstream=$(free_port)
taskset -c "$client_cpus" "$upstream_bin" "$upstream" 4 >"$work/upstream.log" 2>&1 &
pids+=($!)
wait_port "$upstream"

peer=$(free_port)
taskset -c "$server_cpus" dnsmasq --no-daemon --port="$peer" --listen-address=127.0.0.1 --bind-interfaces \
  --no-resolv --no-hosts --pid-file= --log-facility=- --cache-size=10000 --dns-forward-max=1000 \
  --server="127.0.0.1#$upstream" >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
wait_port "$peer"

dns=$(free_port)
cat >"$work/config.yaml" <<CONF
log-level: warning
mode: direct
dns:
  enable: true
  listen: 127.0.0.1:$dns
  nameserver: ['udp://127.0.0.1:$upstream']
  default-nameserver: ['127.0.0.1:$upstream']
CONF
taskset -c "$server_cpus" "$engine" -d "$work" -f "$work/config.yaml" >"$work/engine.log" 2>&1 &
pids+=($!)
wait_port "$dns"

# dnsperf with 8 clients against port; prints queries per second and the
# share of lost queries, fails on any answer but NOERROR. At most 100
# queries are outstanding: a deeper burst overflows a server socket's
# default receive buffer, and each lost query then holds its place for the
# 5 s time-out, whichever server it is.
run_dnsperf() {
  local port=$1 outstanding=$2 file=$3
  shift 3
  local out
  out=$(taskset -c "$client_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c 8 -T 4 \
    -q "$outstanding" -t 5 "$@" 2>/dev/null)
  if ! grep -Eq "NOERROR [0-9]+ \(100\.00%\)" <<<"$out"; then
    echo "unexpected answers from port $port:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Queries per second:/ {qps = $4} /Queries lost:/ {lost = $4; gsub(/[()]/, "", lost)} END {print qps, lost}' <<<"$out"
}

echo "warming the caches with $names names"
for port in "$dns" "$peer"; do
  read -r _ lost < <(run_dnsperf "$port" 20 "$work/names.txt" -n 1)
  [ "$lost" = "0.00%" ] || { echo "port $port lost queries while warming: $lost"; exit 1; }
done

echo "servers on cpus $server_cpus, dnsperf and the upstream on $client_cpus, $seconds s a run, $rounds rounds"
declare -A rates
for r in $(seq "$rounds"); do
  for c in cached mixed; do
    [ "$c" = cached ] && file="$work/names.txt" || file="$work/mixed.txt"
    read -r e elost < <(run_dnsperf "$dns" 100 "$file" -l "$seconds")
    read -r p plost < <(run_dnsperf "$peer" 100 "$file" -l "$seconds")
    printf 'round %d, %s: engine %.0f queries/s (lost %s), dnsmasq %.0f queries/s (lost %s), ratio %.2f\n' \
      "$r" "$c" "$e" "$elost" "$p" "$plost" "$(python3 -c "print($e / $p)")"
    rates[$c.e]+="$e "
    rates[$c.p]+="$p "
  done
done

for c in cached mixed; do
  [ "$c" = cached ] && label="cached answers" || label="half cache misses"
  python3 - "$label" "${rates[$c.e]}" "${rates[$c.p]}" <<'PY'
import statistics, sys
label = sys.argv[1]
e = [float(x) for x in sys.argv[2].split()]
p = [float(x) for x in sys.argv[3].split()]
print(f"{label}: engine {min(e):,.0f} - {max(e):,.0f} queries/s (median {statistics.median(e):,.0f}), "
      f"dnsmasq {min(p):,.0f} - {max(p):,.0f} (median {statistics.median(p):,.0f}), "
      f"engine / dnsmasq (medians) {statistics.median(e) / statistics.median(p):.2f}")
PY
done
