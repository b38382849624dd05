#!/usr/bin/env bash
# The agent alone, on loopback: the same loads through `burrowlink share`
# (driven by bench/agent_load, a load relay that checks every answer) and
# straight to the nginx origin (wrk), side by side as a markdown table:
#   GET 1 KiB at 1 in flight (p50, and the p50 the agent adds),
#   GET 1 KiB at 64, GET 1 MiB and 10 MiB at 4, POST 1 MiB at 4;
# then 10,000 requests at once to a server that answers after 2 s, for the
# agent's memory per request in flight. The agent's CPU time per request
# comes with each row, and the load relay's own, so a row where the load
# relay rather than the agent was the limit shows as such.
#
#   bench/agent_bench.sh [BURROWLINK]     (default: build-bench/src/burrowlink)
#
# A BURROWLINK of another build gives "before" figures under the same
# conditions. Tools are built into build-bench/.
#
# Environment:
#   BENCH_SECONDS   length of each measured load (default 6)
#   BURST_REQUESTS  requests of the slow burst (default 10000)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
agent_bin="${1:-$build/src/burrowlink}"
seconds="${BENCH_SECONDS:-6}"
burst="${BURST_REQUESTS:-10000}"

for n in "$seconds" "$burst"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "agent_bench: numbers must be positive integers, got '$n'" >&2; exit 2; }
done
((seconds <= 60)) || { echo "agent_bench: BENCH_SECONDS is at most 60" >&2; exit 2; }
((burst <= 10000)) || { echo "agent_bench: BURST_REQUESTS is at most 10000" >&2; exit 2; }

say() { printf '%s\n' "$*" >&2; }

bench_name=agent_bench
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# ---- tools and binaries ----
bench_tools wrk nginx
targets=(agent_load)
[ $# -eq 0 ] && targets+=(burrowlink)
bench_build "${targets[@]}"
load_bin="$build/bench/agent_load"
for b in "$load_bin" "$agent_bin"; do
  [ -x "$b" ] || { echo "agent_bench: $b is not an executable" >&2; exit 1; }
done
agent_bin="$(readlink -f "$agent_bin")"

# The burst holds its requests' sockets in the agent and in agent_load.
ulimit -n "$(ulimit -Hn)"
# Everything stays on loopback: no proxy in between.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# ---- the origin ----
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/1m.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/www/10m.bin"
chmod 644 "$work/www/"*
printf 'ok\n' >"$work/upload-answer"
# /upload: proxy_pass reads the whole request body before it goes on (the
# upstream gets no body and answers "ok"), so every POST is read in full.
start_nginx 1 '
    location /upload {
      client_max_body_size 2m;
      client_body_buffer_size 2m;
      proxy_pass http://127.0.0.1:@PORT@/uploaded;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }
    location = /uploaded {
      return 200 "ok\n";
    }'

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = string.rep("b", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
EOF

# ---- one load, both ways ----
# A figure from agent_load's "name value" output (0 when it gave none: the
# run then failed and the table says so).
figure() { awk -v k="$2" '$1 == k { v = $2 } END { print v == "" ? 0 : v }' "$work/$1.load"; }
wrk_rps() { awk '/^Requests\/sec:/ { v = $2 } END { print v == "" ? 0 : v }' "$work/$1.wrk"; }
wrk_p50() {
  awk '$1 == "50%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
    printf "%.3f", v; found = 1 } END { if (!found) printf "0" }' "$work/$1.wrk"
}
wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ { n += $NF }
       /Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
       END { print n + 0 }' "$work/$1.wrk"
}
calc() { awk "BEGIN { $1 }"; }
# Microseconds of CPU per request, in ms from 10 ms on.
cpu_text() { calc "v = ${1:-0}; if (v >= 10000) printf \"%.1f ms/req\", v / 1000; else printf \"%.0f µs/req\", v"; }

declare -a rows relay_rows
failed=0
# $1 label, $2 in flight, $3 method, $4 path, $5 file of the expected answer,
# $6 POST body size, $7 MiB per answer for a MiB/s figure (0: req/s).
measure() {
  local label="$1" conns="$2" method="$3" path="$4" expect="$5" body="$6" mib="$7"
  local tag="${label//[^A-Za-z0-9]/_}"
  say "  $label: straight to nginx ..."
  local threads=1
  ((conns >= 64)) && threads=2
  local lua=()
  [ "$method" = POST ] && lua=(-s "$work/post.lua")
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 30s --latency "${lua[@]}" \
    "http://127.0.0.1:$origin_port$path" >"$work/$tag.wrk" 2>&1 ||
    { echo "agent_bench: wrk failed:" >&2; cat "$work/$tag.wrk" >&2; exit 1; }

  say "  $label: through the agent ..."
  local body_flag=()
  ((body > 0)) && body_flag=(--body-size "$body")
  if ! "$load_bin" --agent "$agent_bin" --agent-log "$work/$tag.agent.log" --port "$origin_port" \
      --method "$method" --path "$path" "${body_flag[@]}" --in-flight "$conns" --seconds "$seconds" \
      --warmup 1 --expect-file "$expect" >"$work/$tag.load" 2>"$work/$tag.err"; then
    failed=1
    say "agent_bench: $label through the agent failed:"
    cat "$work/$tag.err" >&2
  fi

  local drps arps errors
  drps="$(wrk_rps "$tag")"
  arps="$(figure "$tag" req_per_s)"
  errors="$(figure "$tag" errors)"
  local through direct ratio
  if [ "$mib" = 0 ]; then
    through="$(calc "printf \"%.0f req/s, p50 %.3f ms\", ${arps:-0}, $(figure "$tag" p50_ms)")"
    direct="$(calc "printf \"%.0f req/s, p50 %.3f ms\", ${drps:-0}, $(wrk_p50 "$tag")")"
    if ((conns == 1)); then
      through="$through (+$(calc "printf \"%.3f\", $(figure "$tag" p50_ms) - $(wrk_p50 "$tag")") ms)"
    fi
  else
    through="$(calc "printf \"%.0f MiB/s\", ${arps:-0} * $mib")"
    direct="$(calc "printf \"%.0f MiB/s\", ${drps:-0} * $mib")"
  fi
  ratio="$(calc "if (${drps:-0} > 0) printf \"%.2f\", ${arps:-0} / $drps; else print \"-\"")"
  rows+=("| $label | $through | $direct | $ratio | $(cpu_text "$(figure "$tag" agent_cpu_us_per_req)") |")
  # The load relay's ceiling: the requests/s it would reach on a whole core.
  local ceiling limit=""
  ceiling="$(figure "$tag" relay_ceiling_req_per_s)"
  if [ "$mib" = 0 ]; then
    ceiling="$(calc "printf \"%.0f req/s\", ${ceiling:-0}")"
  else
    ceiling="$(calc "printf \"%.0f MiB/s\", ${ceiling:-0} * $mib")"
  fi
  local busy
  busy="$(figure "$tag" relay_busy_pct)"
  ((busy >= 85)) && limit=" (the load relay was the limit)"
  relay_rows+=("| $label | $(figure "$tag" requests) | ${errors:-?} / $(wrk_errors "$tag") | $(cpu_text "$(figure "$tag" relay_cpu_us_per_req)") | $busy % | $ceiling$limit |")
}

say "nginx on 127.0.0.1:$origin_port, agent $agent_bin, ${seconds} s per load (after 1 s of warm-up)"
measure "GET 1 KiB × 1" 1 GET /1k.bin "$work/www/1k.bin" 0 0
measure "GET 1 KiB × 64" 64 GET /1k.bin "$work/www/1k.bin" 0 0
measure "GET 1 MiB × 4" 4 GET /1m.bin "$work/www/1m.bin" 0 1
measure "GET 10 MiB × 4" 4 GET /10m.bin "$work/www/10m.bin" 0 10
measure "POST 1 MiB × 4" 4 POST /upload "$work/upload-answer" 1048576 0

say "  slow burst: $burst requests at once ..."
if ! "$load_bin" --agent "$agent_bin" --agent-log "$work/burst.agent.log" --slow-burst "$burst" \
    >"$work/burst.load" 2>"$work/burst.err"; then
  failed=1
  say "agent_bench: the slow burst failed:"
  cat "$work/burst.err" >&2
fi

# ---- the tables ----
echo
echo "Loopback, ${seconds} s per load, nginx with 1 worker; $(nproc) cores shared with other work, so figures are noisy."
echo
echo "| load | through the agent | straight to nginx | ratio | agent CPU |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "| load (the load relay) | answers checked | errors (agent / direct) | load relay CPU | load relay busy | load relay ceiling |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${relay_rows[@]}"
echo
b() { figure burst "$1"; }
echo "| slow burst | answered | errors | took | agent RSS idle | RSS at peak | per request in flight | RSS 4 s after |"
echo "|---|---|---|---|---|---|---|---|"
echo "| $burst × GET 1 KiB answered after 2 s | $(b requests) | $(b errors) | $(b burst_seconds) s | $(b rss_idle_kib) KiB | $(b rss_peak_kib) KiB | $(b kib_per_request) KiB | $(b rss_after_4s_kib) KiB |"
if ((failed)); then
  echo
  echo "Not valid: some answers were missing or wrong (see above)."
  exit 1
fi
