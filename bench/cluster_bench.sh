#!/usr/bin/env bash
# What routing through the cluster costs, on loopback, in one run.
#
# nats-server with JetStream, two relay nodes joined through it, one agent
# on node1 sharing the nginx origin relay_bench.sh uses (a 1 KiB file, a
# 10 MiB file, 1 MiB POSTs). wrk sends each load to node1, which holds the
# tunnel (the local path), and to node2, which must pass every request to
# node1 (the routed path); the figures are printed side by side with the
# ratio routed/local, as markdown tables:
#   GET 1 KiB at 1 and 64 connections (requests/s, p50/p99 latency),
#   GET 10 MiB at 4 connections, POST 1 MiB at 4 connections (MiB/s);
# then both nodes' resident memory and CPU time, and the nodes' routing
# counters (to show the routed load really was routed). Prints figures only.
#
#   bench/cluster_bench.sh [BUILD_DIR]          (default: build-bench/)
#
# Environment:
#   BENCH_SECONDS   length of each measured load (default 10)
#   NGINX_WORKERS   nginx worker processes (default 1)
#   RELAY_BIN       a burrowlink-relay to measure instead of the one built here
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
seconds="${BENCH_SECONDS:-10}"
nginx_workers="${NGINX_WORKERS:-1}"

for n in "$seconds" "$nginx_workers"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "cluster_bench: numbers must be positive integers, got '$n'" >&2; exit 2; }
done
((seconds <= 600)) || { echo "cluster_bench: BENCH_SECONDS is at most 600" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }

bench_name=cluster_bench
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# ---- tools and binaries ----
bench_tools wrk curl nginx nats-server
bench_build burrowlink burrowlink-relay
relay_bin="${RELAY_BIN:-$build/src/relay/burrowlink-relay}"
agent_bin="$build/src/burrowlink"
for b in "$relay_bin" "$agent_bin"; do
  [ -x "$b" ] || { echo "cluster_bench: $b was not built" >&2; exit 1; }
done

ulimit -n "$(( $(ulimit -Hn) < 16384 ? $(ulimit -Hn) : 16384 ))"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY


# ---- the origin (as in relay_bench.sh) ----
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/www/10m.bin"
chmod 644 "$work/www/"*
start_nginx "$nginx_workers" '
    location /post {
      client_max_body_size 2m;
      client_body_buffer_size 2m;
      return 200 ok;
    }'

# ---- nats-server ----
nats_bin="$(command -v nats-server)"
nats_started=""
for _ in 1 2 3 4 5; do
  nats_port="$(free_port)"
  "$nats_bin" -js -a 127.0.0.1 -p "$nats_port" -sd "$work/js" >"$work/nats.log" 2>&1 &
  nats_pid=$!
  for _ in $(seq 100); do
    grep -q "Server is ready" "$work/nats.log" && { nats_started=1; break; }
    kill -0 "$nats_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$nats_started" ] && { pids+=("$nats_pid"); break; }
  kill -KILL "$nats_pid" 2>/dev/null || true
  wait "$nats_pid" 2>/dev/null || true
done
[ -n "$nats_started" ] || { echo "cluster_bench: nats-server did not start:" >&2; cat "$work/nats.log" >&2; exit 1; }
nats_url="nats://127.0.0.1:$nats_port"

# ---- two nodes on one token file ----
"$relay_bin" token add --tokens "$work/tokens" --user bench --plan pro >"$work/token.out"
token="$(tail -n 1 "$work/token.out")"

# Starts node $1 with its output in $work/$1.log; sets node_pid, node_port
# and node_admin_port.
start_node() {
  local name="$1"
  "$relay_bin" serve --domain localhost --listen 127.0.0.1:0 --admin 127.0.0.1:0 --tokens "$work/tokens" \
    --cluster "$nats_url" --node "$name" --max-in-flight 4096 --max-conns-per-ip 16384 \
    >"$work/$name.log" 2>&1 &
  node_pid=$!
  pids+=("$node_pid")
  wait_for_line "$work/$name.log" "^  Tokens    :" 15 "$node_pid"
  node_port="$(sed -n 's/^  Listening : 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/$name.log")"
  node_admin_port="$(sed -n 's/^  Admin     : http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/$name.log")"
  local _
  for _ in $(seq 100); do
    [ "$(metric "$node_admin_port" burrowlink_relay_cluster_connected)" = 1 ] && return 0
    sleep 0.1
  done
  echo "cluster_bench: $name did not join the cluster:" >&2
  tail -n 20 "$work/$name.log" >&2
  exit 1
}
# One series of a node's /metrics (admin port $1, series $2), "" when missing.
metric() { curl -s --max-time 5 "http://127.0.0.1:$1/metrics" 2>/dev/null | awk -v s="$2" '$1 == s { print $2; exit }' || true; }

start_node node1
node1_pid="$node_pid" node1_port="$node_port" node1_admin="$node_admin_port"
start_node node2
node2_pid="$node_pid" node2_port="$node_port" node2_admin="$node_admin_port"

"$agent_bin" share -p "$origin_port" -s demo -t "$token" -r "ws://127.0.0.1:$node1_port/tunnel" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for_line "$work/agent.log" "Tunnel is live" 15 "$agent_pid"
# node2 learns of the tunnel through the cluster: wait until it answers there.
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "Host: demo.localhost:$node2_port" \
    "http://127.0.0.1:$node2_port/1k.bin")" = 200 ] && break
  sleep 0.1
done

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = string.rep("b", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
EOF

run_wrk() {
  local out="$1" conns="$2" url="$3"
  shift 3
  local threads=1
  ((conns >= 64)) && threads=2
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 30s --latency "$@" "$url" >"$work/$out.wrk" 2>&1 ||
    { echo "cluster_bench: wrk failed:" >&2; cat "$work/$out.wrk" >&2; exit 1; }
}
wrk_rps() { awk '/^Requests\/sec:/ { print $2 }' "$work/$1.wrk"; }
wrk_ms() {
  awk -v p="$2%" '$1 == p {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.3f", v }' "$work/$1.wrk"
}
wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$work/$1.wrk"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# One load on node1 (local) and on node2 (routed), with the nodes' CPU time
# during the routed half.
rows_rate=() rows_latency=() rows_cpu=() failed_loads=()
measure() {
  local label="$1" conns="$2" path="$3" unit_mib="$4"
  shift 4
  local tag="${label// /_}"
  tag="${tag//[^A-Za-z0-9_]/}"
  say "  $label: node1 (local) ..."
  run_wrk "l_$tag" "$conns" "http://127.0.0.1:$node1_port$path" -H "Host: demo.localhost:$node1_port" "$@"
  local n1a n2a n1b n2b
  n1a="$(cpu_seconds "$node1_pid")"
  n2a="$(cpu_seconds "$node2_pid")"
  say "  $label: node2 (routed to node1) ..."
  run_wrk "r_$tag" "$conns" "http://127.0.0.1:$node2_port$path" -H "Host: demo.localhost:$node2_port" "$@"
  n1b="$(cpu_seconds "$node1_pid")"
  n2b="$(cpu_seconds "$node2_pid")"

  local lrps rrps errs
  lrps="$(wrk_rps "l_$tag")"
  rrps="$(wrk_rps "r_$tag")"
  errs="$(wrk_errors "l_$tag") / $(wrk_errors "r_$tag")"
  [ "$errs" = "0 / 0" ] || failed_loads+=("$label")
  if [ "$unit_mib" = "0" ]; then
    rows_rate+=("| $label | $(printf '%.0f' "$lrps") req/s | $(printf '%.0f' "$rrps") req/s | $(ratio "$rrps" "$lrps") | $errs |")
    rows_latency+=("| $label | $(wrk_ms "l_$tag" 50) | $(wrk_ms "r_$tag" 50) | $(wrk_ms "l_$tag" 99) | $(wrk_ms "r_$tag" 99) |")
  else
    local lmib rmib
    lmib="$(awk -v r="$lrps" -v u="$unit_mib" 'BEGIN { printf "%.1f", r * u }')"
    rmib="$(awk -v r="$rrps" -v u="$unit_mib" 'BEGIN { printf "%.1f", r * u }')"
    rows_rate+=("| $label | $lmib MiB/s | $rmib MiB/s | $(ratio "$rmib" "$lmib") | $errs |")
  fi
  local requests
  requests="$(awk '/requests in/ { print $1 }' "$work/r_$tag.wrk")"
  rows_cpu+=("| $label | ${requests:-0} | $(awk -v a1="$n1a" -v b1="$n1b" -v a2="$n2a" -v b2="$n2b" -v n="${requests:-0}" 'BEGIN {
    per = n > 0 ? 1e6 / n : 0
    printf "%.2f | %.2f | %.0f | %.0f", b1 - a1, b2 - a2, (b1 - a1) * per, (b2 - a2) * per }') |")
}

say "nats-server on $nats_port, node1 (holds the tunnel) on $node1_port, node2 on $node2_port, ${seconds} s per load"
# Warm-up of both paths.
wrk -t 1 -c 16 -d 1s -H "Host: demo.localhost:$node1_port" "http://127.0.0.1:$node1_port/1k.bin" >/dev/null 2>&1 || true
wrk -t 1 -c 16 -d 1s -H "Host: demo.localhost:$node2_port" "http://127.0.0.1:$node2_port/1k.bin" >/dev/null 2>&1 || true

measure "GET 1 KiB × 1" 1 /1k.bin 0
measure "GET 1 KiB × 64" 64 /1k.bin 0
measure "GET 10 MiB × 4" 4 /10m.bin 10
measure "POST 1 MiB × 4" 4 /post 1 -s "$work/post.lua"

routed_out="$(metric "$node2_admin" burrowlink_relay_cluster_routed_out_total)"
routed_in="$(metric "$node1_admin" burrowlink_relay_cluster_routed_in_total)"
rtt="$(metric "$node2_admin" burrowlink_relay_cluster_nats_rtt_seconds)"

echo
echo "Loopback, ${seconds} s per load, nginx with $nginx_workers worker(s), one nats-server; $(nproc) cores shared with other work, so figures are noisy."
echo
echo "| load | node1 (local) | node2 (routed) | ratio routed/local | errors (local / routed) |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows_rate[@]}"
if ((${#failed_loads[@]})); then
  echo
  echo "Not valid: failed answers (non-2xx or socket errors) count in the rates of: ${failed_loads[*]}."
fi
echo
echo "| latency (ms) | p50 local | p50 routed | p99 local | p99 routed |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows_latency[@]}"
echo
echo "| routed load | requests | node1 CPU s | node2 CPU s | node1 CPU µs/request | node2 CPU µs/request |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows_cpu[@]}"
echo
echo "| process | peak RSS (VmHWM) | RSS at end | CPU time used (user+sys) |"
echo "|---|---|---|---|"
for n in 1 2; do
  pid_var="node${n}_pid"
  pid="${!pid_var}"
  hwm="$(status_kib "$pid" VmHWM)"
  rss="$(status_kib "$pid" VmRSS)"
  echo "| burrowlink-relay node$n | $((hwm / 1024)) MiB ($hwm KiB) | $((rss / 1024)) MiB ($rss KiB) | $(cpu_seconds "$pid") s |"
done
hwm="$(status_kib "$agent_pid" VmHWM)"
echo "| burrowlink share | $((hwm / 1024)) MiB ($hwm KiB) | $(($(status_kib "$agent_pid" VmRSS) / 1024)) MiB | $(cpu_seconds "$agent_pid") s |"
hwm="$(status_kib "$nats_pid" VmHWM)"
echo "| nats-server | $((hwm / 1024)) MiB ($hwm KiB) | $(($(status_kib "$nats_pid" VmRSS) / 1024)) MiB | $(cpu_seconds "$nats_pid") s |"
echo
echo "node2 routed_out_total: ${routed_out:-?}, node1 routed_in_total: ${routed_in:-?}, node2 NATS round trip: ${rtt:-?} s"
