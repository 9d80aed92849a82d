# What the server-pair benchmarks share (sourced after bench/common.sh):
# the iperf3 server on IPERF_CPU, a test certificate for bench.example in
# $work, and start_pair, which runs a server engine with one listeners
# entry and a client engine whose tunnel port goes through one proxy.
# The caller defines server_entry PORT PROTOCOL DIR and client_entry PORT
# PROTOCOL, and sets server_cpu, client_cpu and iperf_cpu.
iperf3() { taskset -c "$iperf_cpu" /usr/bin/iperf3 "$@"; }

iperf=$(free_port)
taskset -c "$iperf_cpu" /usr/bin/iperf3 -s -p "$iperf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$iperf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>/dev/null

# start_pair PROTOCOL [udp]: both engines of PROTOCOL, once they answer;
# sets $tunnel (TCP to iperf3's port, and UDP too with "udp") and $engines.
start_pair() {
  local proto=$1 port mixed_s mixed_c dir udp=""
  port=$(free_port)
  mixed_s=$(free_port)
  mixed_c=$(free_port)
  tunnel=$(free_port)
  dir="$work/$proto-$RANDOM"
  mkdir -p "$dir/s" "$dir/c"
  cp "$work/cert.pem" "$work/key.pem" "$dir/s/"
  [ "${2:-}" = udp ] && udp="  - udp,127.0.0.1:$tunnel,127.0.0.1:$iperf,out\n"
  printf 'log-level: warning\nmixed-port: %s\nlisteners:\n  - %s\nrules:\n  - MATCH,DIRECT\n' \
    "$mixed_s" "$(server_entry "$port" "$proto" "$dir/s")" >"$dir/s/config.yaml"
  printf "log-level: warning\nmixed-port: %s\nproxies:\n  - %s\ntunnels:\n  - tcp,127.0.0.1:%s,127.0.0.1:%s,out\n${udp}rules:\n  - MATCH,out\n" \
    "$mixed_c" "$(client_entry "$port" "$proto")" "$tunnel" "$iperf" >"$dir/c/config.yaml"
  taskset -c "$server_cpu" "$engine" -d "$dir/s" -f "$dir/s/config.yaml" >"$dir/s/log" 2>&1 &
  local sp=$!
  taskset -c "$client_cpu" "$engine" -d "$dir/c" -f "$dir/c/config.yaml" >"$dir/c/log" 2>&1 &
  local cp_=$!
  pids+=("$sp" "$cp_")
  engines="$sp $cp_"
  wait_port "$mixed_s"
  wait_port "$tunnel"
}

stop_pair() {
  # shellcheck disable=SC2086
  kill $engines 2>/dev/null || true
  # shellcheck disable=SC2086
  wait $engines 2>/dev/null || true
}
