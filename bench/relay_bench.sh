#!/usr/bin/env bash
# The relay's throughput, latency and memory, on loopback, in one run.
#
# An nginx origin (its own configuration in a temporary folder) serves a
# 1 KiB file, a 10 MiB file and takes 1 MiB POSTs. wrk sends the same load
# straight to nginx and through burrowlink-relay + burrowlink share, and the
# figures are printed side by side as markdown tables:
#   GET 1 KiB at 1 and 64 connections (requests/s, p50/p99 latency),
#   GET 10 MiB at 4 connections, POST 1 MiB at 4 connections (MiB/s);
# then the relay's and the agent's peak resident memory and CPU time, and,
# on a second relay of its own, the memory one idle tunnel costs
# (bench/idle_tunnels.cpp holds the tunnels). Prints figures only.
#
#   bench/relay_bench.sh [BUILD_DIR]          (default: build-bench/)
#
# Environment:
#   BENCH_SECONDS   length of each measured load (default 10)
#   BENCH_RUNS      times each point is measured (default 1)
#   IDLE_TUNNELS    idle tunnels for the memory figure (default 1000)
#   IDLE_SETTLE     seconds the idle tunnels settle before measuring (default
#                   25: the idle relay's first PING goes out 10 + 12 s after
#                   the upgrade, so each tunnel has answered one)
#   NGINX_WORKERS   nginx worker processes (default 1)
#   RELAY_BIN       a burrowlink-relay to measure instead of the one built
#                   here (to compare two builds under the same conditions)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
seconds="${BENCH_SECONDS:-10}"
runs="${BENCH_RUNS:-1}"
idle_count="${IDLE_TUNNELS:-1000}"
idle_settle="${IDLE_SETTLE:-25}"
nginx_workers="${NGINX_WORKERS:-1}"

for n in "$seconds" "$runs" "$idle_count" "$idle_settle" "$nginx_workers"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "relay_bench: numbers must be positive integers, got '$n'" >&2; exit 2; }
done
((seconds <= 600)) || { echo "relay_bench: BENCH_SECONDS is at most 600" >&2; exit 2; }
((runs <= 5)) || { echo "relay_bench: BENCH_RUNS is at most 5" >&2; exit 2; }
((idle_count <= 10000)) || { echo "relay_bench: IDLE_TUNNELS is at most 10000" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }

bench_name=relay_bench
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# ---- tools and binaries ----
bench_tools wrk curl nginx
bench_build burrowlink burrowlink-relay idle_tunnels
relay_bin="${RELAY_BIN:-$build/src/relay/burrowlink-relay}"
agent_bin="$build/src/burrowlink"
idle_bin="$build/bench/idle_tunnels"
for b in "$relay_bin" "$agent_bin" "$idle_bin"; do
  [ -x "$b" ] || { echo "relay_bench: $b was not built" >&2; exit 1; }
done

# Enough descriptors for 64 visitors, the agent's pool and the idle tunnels.
ulimit -n "$(( $(ulimit -Hn) < 16384 ? $(ulimit -Hn) : 16384 ))"
# Everything stays on loopback: no proxy in between.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY


# ---- the origin ----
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

# ---- the relay and the agent ----
relay_flags=(--max-in-flight 4096 --max-conns-per-ip 16384)
start_relay relay "${relay_flags[@]}"
relay_main_pid="$relay_pid"
public_port="$relay_port"
"$agent_bin" share -p "$origin_port" -s demo -t "$relay_token" -r "ws://127.0.0.1:$public_port/tunnel" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for_line "$work/agent.log" "Tunnel is live" 15 "$agent_pid"

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = string.rep("b", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
EOF

direct="http://127.0.0.1:$origin_port"
relayed="http://127.0.0.1:$public_port"
relay_host="demo.localhost:$public_port"

# Runs wrk: $1 = output name, $2 = connections, $3 = URL, then wrk's own flags.
run_wrk() {
  local out="$1" conns="$2" url="$3"
  shift 3
  local threads=1
  ((conns >= 64)) && threads=2
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 30s --latency "$@" "$url" >"$work/$out.wrk" 2>&1 ||
    { echo "relay_bench: wrk failed:" >&2; cat "$work/$out.wrk" >&2; exit 1; }
}

# Figures read from a wrk output: rps, p50 and p99 in ms, errors.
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

# One point: the same load straight and through the tunnel, with the relay's
# and the agent's CPU time for the tunnelled half.
declare -a rows_rate rows_latency rows_cpu
measure() {
  local label="$1" conns="$2" path="$3" unit_mib="$4" run="$5"
  shift 5
  local tag="${label// /_}_$run"
  tag="${tag//[^A-Za-z0-9_]/}"
  say "  $label, run $run: direct ..."
  run_wrk "d_$tag" "$conns" "$direct$path" "$@"
  local r0 a0
  r0="$(cpu_seconds "$relay_main_pid")"
  a0="$(cpu_seconds "$agent_pid")"
  say "  $label, run $run: through relay + agent ..."
  run_wrk "r_$tag" "$conns" "$relayed$path" -H "Host: $relay_host" "$@"
  local r1 a1
  r1="$(cpu_seconds "$relay_main_pid")"
  a1="$(cpu_seconds "$agent_pid")"

  local drps rrps
  drps="$(wrk_rps "d_$tag")"
  rrps="$(wrk_rps "r_$tag")"
  local errs="$(wrk_errors "d_$tag") / $(wrk_errors "r_$tag")"
  local name="$label"
  ((runs > 1)) && name="$label (run $run)"
  if [ "$unit_mib" = "0" ]; then
    local dp50 rp50 dp99 rp99
    dp50="$(wrk_ms "d_$tag" 50)"
    rp50="$(wrk_ms "r_$tag" 50)"
    dp99="$(wrk_ms "d_$tag" 99)"
    rp99="$(wrk_ms "r_$tag" 99)"
    rows_rate+=("| $name | $(printf '%.0f' "$drps") req/s | $(printf '%.0f' "$rrps") req/s | $(ratio "$rrps" "$drps") | $errs |")
    rows_latency+=("| $name | $dp50 | $rp50 | $(awk -v a="$rp50" -v b="$dp50" 'BEGIN { printf "%+.3f", a - b }') | $dp99 | $rp99 |")
  else
    local dmib rmib
    dmib="$(awk -v r="$drps" -v u="$unit_mib" 'BEGIN { printf "%.1f", r * u }')"
    rmib="$(awk -v r="$rrps" -v u="$unit_mib" 'BEGIN { printf "%.1f", r * u }')"
    rows_rate+=("| $name | $dmib MiB/s | $rmib MiB/s | $(ratio "$rmib" "$dmib") | $errs |")
  fi
  local requests
  requests="$(awk '/requests in/ { print $1 }' "$work/r_$tag.wrk")"
  rows_cpu+=("| $name | ${requests:-0} | $(awk -v a="$r0" -v b="$r1" -v a0="$a0" -v a1="$a1" -v n="${requests:-0}" 'BEGIN {
    per = n > 0 ? 1e6 / n : 0
    printf "%.2f | %.2f | %.0f | %.0f", b - a, a1 - a0, (b - a) * per, (a1 - a0) * per }') |")
}

say "origin nginx on 127.0.0.1:$origin_port, relay on 127.0.0.1:$public_port, ${seconds} s per load"
# Warm-up: the agent's connections to the origin, the relay's buffers.
wrk -t 1 -c 16 -d 1s -H "Host: $relay_host" "$relayed/1k.bin" >/dev/null 2>&1 || true

for run in $(seq "$runs"); do
  measure "GET 1 KiB × 1" 1 /1k.bin 0 "$run"
  measure "GET 1 KiB × 64" 64 /1k.bin 0 "$run"
  measure "GET 10 MiB × 4" 4 /10m.bin 10 "$run"
  measure "POST 1 MiB × 4" 4 /post 1 "$run" -s "$work/post.lua"
done

relay_hwm="$(status_kib "$relay_main_pid" VmHWM)"
relay_rss="$(status_kib "$relay_main_pid" VmRSS)"
agent_hwm="$(status_kib "$agent_pid" VmHWM)"
agent_rss="$(status_kib "$agent_pid" VmRSS)"
relay_cpu="$(cpu_seconds "$relay_main_pid")"
agent_cpu="$(cpu_seconds "$agent_pid")"

# ---- idle tunnels, on a relay of their own ----
say "idle tunnels: $idle_count on a second relay ..."
start_relay idle-relay "${relay_flags[@]}" --ping-interval 12
idle_relay_pid="$relay_pid"
sleep 1
idle_before="$(status_kib "$idle_relay_pid" VmRSS)"
"$idle_bin" --url "ws://127.0.0.1:$relay_port/tunnel" --token "$relay_token" --count "$idle_count" \
  --within 120 --hold 300 >"$work/idle.log" 2>&1 &
idle_pid=$!
pids+=("$idle_pid")
wait_for_line "$work/idle.log" "^ready" 125 "$idle_pid"
sleep "$idle_settle"
kill -0 "$idle_pid" 2>/dev/null || { echo "relay_bench: idle_tunnels ended early:" >&2; cat "$work/idle.log" >&2; exit 1; }
idle_after="$(status_kib "$idle_relay_pid" VmRSS)"
idle_live="$(curl -s "http://127.0.0.1:$relay_admin_port/metrics" 2>/dev/null |
  awk '$1 == "burrowlink_relay_tunnels_live" { print $2; exit }' || true)"
kill -TERM "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
idle_pongs="$(sed -n 's/^stopped: .*, \([0-9]*\) PONGs sent.*/\1/p' "$work/idle.log")"
per_tunnel="$(awk -v a="$idle_after" -v b="$idle_before" -v n="$idle_count" 'BEGIN { printf "%.1f", (a - b) / n }')"

# ---- the tables ----
echo
echo "Loopback, ${seconds} s per load, nginx with $nginx_workers worker(s); $(nproc) cores shared with other work, so figures are noisy."
echo
echo "| load | direct | through relay+agent | ratio | errors (direct / relay) |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows_rate[@]}"
echo
echo "| latency (ms) | p50 direct | p50 relay | p50 added | p99 direct | p99 relay |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows_latency[@]}"
echo
echo "| load (through relay) | requests | relay CPU s | agent CPU s | relay CPU µs/request | agent CPU µs/request |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows_cpu[@]}"
echo
echo "| process | peak RSS (VmHWM) | RSS at end | CPU time used (user+sys) |"
echo "|---|---|---|---|"
echo "| burrowlink-relay | $((relay_hwm / 1024)) MiB ($relay_hwm KiB) | $((relay_rss / 1024)) MiB | $relay_cpu s |"
echo "| burrowlink share | $((agent_hwm / 1024)) MiB ($agent_hwm KiB) | $((agent_rss / 1024)) MiB | $agent_cpu s |"
echo
echo "| idle tunnels | relay RSS before | relay RSS after | per idle tunnel | target |"
echo "|---|---|---|---|---|"
echo "| $idle_count (live: ${idle_live:-?}, PONGs: ${idle_pongs:-?}) | $idle_before KiB | $idle_after KiB | $per_tunnel KiB | under 20 KiB |"
if [ "${idle_live:-}" != "$idle_count" ]; then
  echo
  echo "Not valid: ${idle_live:-an unknown number of} of $idle_count idle tunnels were live when measured."
fi
echo
echo "Targets: ratio at least 0.40 for GET 1 KiB × 64 and GET 10 MiB × 4; p50 added at one connection under 0.1 ms."
