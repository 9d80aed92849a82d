# Shared by the benchmark scripts (sourced): tool checks, a work directory
# whose processes end with the script, two namespaces on a veth pair,
# loopback port helpers and the iperf3 figures.

# need_tools TOOL...: stops with a hint when one is missing.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
  done
}

# need_engine PATH: stops when the engine is not built.
need_engine() {
  [ -x "$1" ] || { echo "no engine at $1: build the veltrane-core target"; exit 1; }
}

# $work is removed and every pid in $pids is killed when the script exits.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# inns NS CPUS COMMAND...: COMMAND in namespace NS, pinned to CPUS when set.
# It replaces the shell it runs in, so use it only in the background (its
# $! is then the command itself, which cleanup kills) or inside $(...).
inns() {
  local ns=$1 cpus=$2
  shift 2
  if [ -n "$cpus" ]; then exec ip netns exec "$ns" taskset -c "$cpus" "$@"; else exec ip netns exec "$ns" "$@"; fi
}

# veth_namespaces PREFIX NET: two namespaces, $sns (veth s0 at NET.1/24)
# and $cns (c0 at NET.2/24), loopbacks up, removed when the script exits.
# S and C run a command in each.
veth_namespaces() {
  sns="${1}s$$"
  cns="${1}c$$"
  ip netns add "$sns"
  ip netns add "$cns"
  trap 'cleanup; drop_ns' EXIT
  ip link add s0 netns "$sns" type veth peer name c0 netns "$cns"
  S ip link set lo up
  C ip link set lo up
  S ip addr add "$2.1/24" dev s0
  C ip addr add "$2.2/24" dev c0
  S ip link set s0 up
  C ip link set c0 up
}
drop_ns() { ip netns del "$sns" 2>/dev/null || true; ip netns del "$cns" 2>/dev/null || true; }
S() { ip netns exec "$sns" "$@"; }
C() { ip netns exec "$cns" "$@"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port PORT [TENTHS]: waits until something accepts on 127.0.0.1:PORT
# (20 s by default), else stops.
wait_port() {
  for _ in $(seq "${2:-200}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1"
  exit 1
}

# iperf_tcp_rate PORT SECONDS [IPERF3 ARGS...]: bits per second received in
# one iperf3 TCP run through 127.0.0.1:PORT (a server still busy with the
# previous test is tried again), 0 when every try failed.
iperf_tcp_rate() {
  local port=$1 seconds=$2 out
  shift 2
  for _ in 1 2 3 4 5; do
    # A refused test can still exit 0 with an "error" report and no sums.
    if out=$(iperf3 -c 127.0.0.1 -p "$port" -t "$seconds" -J "$@" 2>/dev/null) &&
      python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$out" 2>/dev/null; then
      return
    fi
    sleep 0.5
  done
  echo 0
}

# ratio A B: A / B to two places, n/a when B is 0.
ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }

# median X...: the median of the numbers given (n/a ones are left out).
median() { python3 -c "import statistics,sys; v=[float(x) for x in sys.argv[1:] if x!='n/a']; print(f'{statistics.median(v):.2f}' if v else 'n/a')" "$@"; }

# goal NAME RATIO MIN: prints the ratio against its goal, and says so when
# the ratio misses it.
goal() {
  if python3 -c "import sys; sys.exit(0 if '$2' != 'n/a' and float('$2') >= $3 else 1)"; then
    printf '%s: %s (goal >= %s)\n' "$1" "$2" "$3"
  else
    printf '%s: %s (goal >= %s) MISSES ITS GOAL\n' "$1" "$2" "$3"
  fi
}
