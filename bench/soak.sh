#!/usr/bin/env bash
# A soak on loopback: many requests from a public client through the real
# relay (burrowlink-relay serve --dev, its default limits) and the real agent
# (burrowlink share) to nginx, every answer checked, the two programs'
# memory and descriptors sampled all along.
#
# bench/soak_client keeps C keep-alive HTTP/1.1 connections to the relay's
# public port (Host soak.localhost), one request in flight on each. Request
# n asks for one of seven files of 0 B to 64 KiB of random bytes (n % 7) as
# "/<file>?id=n"; nginx echoes the id in an X-Id header. An answer counts as
# done when it is a 200 with the request's X-Id and the body's SHA-256 is
# the file's; as mismatched when it is a 200 with another id or body; as
# failed otherwise (an error status, a broken connection, nothing within the
# deadline). Every request ends as one of the three.
#
# Once a second, the agent's and the relay's VmRSS and open descriptors go
# into samples.csv in the work folder. At the end: requests done, failed,
# mismatched, throughput, p50/p99 latency, and for each program the growth
# of RSS and descriptors from the first tenth of the samples to the last
# (mean of each), the relay's own request counts and what is left open a
# few seconds after the load.
#
#   bench/soak.sh [--requests N] [--concurrency C] [--build DIR] [--keep]
#
#   --requests N      requests in all (default 1000000)
#   --concurrency C   requests in flight (default 64)
#   --build DIR       where burrowlink, burrowlink-relay and soak_client are
#                     built (default build-bench/, configured when missing)
#   --keep            keep the work folder (logs, samples.csv); it is kept
#                     anyway when the soak fails
#
# Exits 1 when any request was not answered rightly (failed, mismatched or
# unaccounted for) or when the relay or the agent ended during the soak.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
requests=1000000
concurrency=64
keep=""
usage() {
  echo "usage: bench/soak.sh [--requests N] [--concurrency C] [--build DIR] [--keep]" >&2
  exit 2
}
while (($#)); do
  case "$1" in
    --requests) (($# >= 2)) || usage; requests="$2"; shift 2 ;;
    --concurrency) (($# >= 2)) || usage; concurrency="$2"; shift 2 ;;
    --build) (($# >= 2)) || usage; build="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
for n in "$requests" "$concurrency"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "soak: numbers must be positive integers, got '$n'" >&2; exit 2; }
done
((requests <= 100000000)) || { echo "soak: --requests is at most 100000000" >&2; exit 2; }
((concurrency <= 1000)) || { echo "soak: --concurrency is at most 1000" >&2; exit 2; }
# The whole load's time limit: as if at 100 requests/s, and a minute more.
within=$((60 + requests / 100))
deadline=40

say() { printf '%s\n' "$*" >&2; }

bench_name=soak
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

# ---- tools and binaries ----
bench_tools curl nginx
bench_build burrowlink burrowlink-relay soak_client
relay_bin="$build/src/relay/burrowlink-relay"
agent_bin="$build/src/burrowlink"
client_bin="$build/bench/soak_client"
for b in "$relay_bin" "$agent_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "soak: $b was not built" >&2; exit 1; }
done

ulimit -n "$(( $(ulimit -Hn) < 16384 ? $(ulimit -Hn) : 16384 ))"
# Everything stays on loopback: no proxy in between.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

[ -n "$keep" ] && keep_work=1

# ---- the origin: seven files, the id echoed ----
mkdir -p "$work/www"
files=()
for size in 0 1 517 1024 4096 16411 65549; do
  head -c "$size" /dev/urandom >"$work/www/f$size.bin"
  files+=(--file "$work/www/f$size.bin")
done
chmod 644 "$work/www/"*
# keepalive_requests back at nginx's default: the agent's connections to the
# origin are closed and replaced every 1000 requests, as with a stock nginx.
# shellcheck disable=SC2016  # nginx's variable, not the shell's
# Its status page (asked directly, not through the relay) counts the
# connections and requests it took.
start_nginx 1 '
    keepalive_requests 1000;
    add_header X-Id $arg_id always;
    location = /nginx-status { stub_status; }'

# ---- the relay and the agent ----
start_relay relay
"$agent_bin" share -p "$origin_port" -s soak -t "$relay_token" -r "ws://127.0.0.1:$relay_port/tunnel" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")
wait_for_line "$work/agent.log" "Tunnel is live" 15 "$agent_pid"

metric() {
  curl -s --max-time 5 "http://127.0.0.1:$relay_admin_port/metrics" 2>/dev/null |
    awk -v k="$1" '$1 == k { v = $2 } END { print v == "" ? "?" : v }' || echo "?"
}
fd_count() {
  local fds=(/proc/"$1"/fd/*)
  echo "${#fds[@]}"
}

# ---- the load, sampled once a second ----
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
idle_relay="$(status_kib "$relay_pid" VmRSS) KiB / $(fd_count "$relay_pid")"
idle_agent="$(status_kib "$agent_pid" VmRSS) KiB / $(fd_count "$agent_pid")"
relay_cpu0="$(cpu_seconds "$relay_pid")"
agent_cpu0="$(cpu_seconds "$agent_pid")"
say "soak: $requests requests at $concurrency in flight, relay on 127.0.0.1:$relay_port, nginx on $origin_port, work folder $work"
"$client_bin" --port "$relay_port" --host "soak.localhost:$relay_port" "${files[@]}" --requests "$requests" \
  --concurrency "$concurrency" --deadline "$deadline" --within "$within" >"$work/client.out" 2> >(tee "$work/client.err" >&2) &
client_pid=$!
pids+=("$client_pid")

csv="$work/samples.csv"
(
  shopt -s nullglob
  echo "seconds,agent_rss_kib,agent_fds,relay_rss_kib,relay_fds" >"$csv"
  start="$EPOCHREALTIME"
  for i in $(seq $((within + deadline + 30))); do
    kill -0 "$client_pid" 2>/dev/null || break
    printf '%s,%s,%s,%s,%s\n' "$(awk -v a="$EPOCHREALTIME" -v b="$start" 'BEGIN { printf "%.1f", a - b }')" \
      "$(status_kib "$agent_pid" VmRSS)" "$(fd_count "$agent_pid")" \
      "$(status_kib "$relay_pid" VmRSS)" "$(fd_count "$relay_pid")" >>"$csv"
    # To the next whole second from the start, whatever the sample took.
    sleep "$(awk -v a="$EPOCHREALTIME" -v b="$start" -v i="$i" 'BEGIN { d = b + i - a; printf "%.3f", (d > 0 ? d : 0) }')"
  done
) &
sampler_pid=$!
pids+=("$sampler_pid")

client_status=0
wait "$client_pid" || client_status=$?
wait "$sampler_pid" || true
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

status=0
((client_status == 0)) || status=1
relay_state=running agent_state=running
kill -0 "$relay_pid" 2>/dev/null || { relay_state=ENDED; status=1; }
kill -0 "$agent_pid" 2>/dev/null || { agent_state=ENDED; status=1; }
relay_cpu=- agent_cpu=-
[ "$relay_state" = running ] && relay_cpu="$(awk -v a="$(cpu_seconds "$relay_pid")" -v b="$relay_cpu0" 'BEGIN { printf "%.1f", a - b }')"
[ "$agent_state" = running ] && agent_cpu="$(awk -v a="$(cpu_seconds "$agent_pid")" -v b="$agent_cpu0" 'BEGIN { printf "%.1f", a - b }')"

# What is left once the visitors are gone: the relay's connections and
# requests in flight should be back to none, descriptors back near idle.
sleep 3
after_relay_fds=- after_agent_fds=- after_relay_rss=- after_agent_rss=-
if [ "$relay_state" = running ]; then
  after_relay_fds="$(fd_count "$relay_pid")"
  after_relay_rss="$(status_kib "$relay_pid" VmRSS)"
fi
if [ "$agent_state" = running ]; then
  after_agent_fds="$(fd_count "$agent_pid")"
  after_agent_rss="$(status_kib "$agent_pid" VmRSS)"
fi
in_flight_after="$(metric burrowlink_relay_requests_in_flight)"
conns_after="$(metric burrowlink_relay_public_connections)"
relay_counts="$(curl -s --max-time 5 "http://127.0.0.1:$relay_admin_port/metrics" 2>/dev/null |
  awk '$1 ~ /^burrowlink_relay_requests_total\{/ {
         c = $1; sub(/.*class="/, "", c); sub(/".*/, "", c)
         if ($2 + 0 > 0) { printf "%s%s %s", s, c, $2; s = ", " } }' || true)"
# "Active connections: A", "server accepts handled requests", "N N N".
origin_status="$(curl -s --max-time 5 "http://127.0.0.1:$origin_port/nginx-status" 2>/dev/null |
  awk 'NR == 3 { printf "%d connections accepted, %d requests (this status request among them)", $1, $3 }' || true)"
agent_ok="$(grep -c '^\[Proxy\] ✓' "$work/agent.log" || true)"
agent_errors="$(grep -c '^\[Proxy\] ✗' "$work/agent.log" || true)"
agent_first_error="$(grep -m1 '^\[Proxy\] ✗' "$work/agent.log" || true)"

# ---- the figures ----
figure() { awk -v k="$1" '$1 == k { v = $2 } END { print v == "" ? "?" : v }' "$work/client.out"; }
# Mean of the first and of the last tenth of the samples (at least one
# each) for column $1; prints "first last growth".
growth() {
  awk -F, -v c="$1" 'NR > 1 { v[++n] = $c }
    END {
      if (n == 0) { print "- - -"; exit }
      k = int(n / 10); if (k < 1) k = 1
      for (i = 1; i <= k; i++) { a += v[i]; b += v[n - k + i] }
      a /= k; b /= k
      # Rounded first, so that a tiny drop prints as +0.0, not -0.0.
      printf "%.1f %.1f %+.1f", a, b, sprintf("%.1f", b - a) + 0 }' "$csv"
}
peak() { awk -F, -v c="$1" 'NR > 1 && $c + 0 > m { m = $c + 0 } END { print m + 0 }' "$csv"; }
samples=$(($(wc -l <"$csv") - 1))
read -r ar_a ar_b ar_g <<<"$(growth 2)"
read -r af_a af_b af_g <<<"$(growth 3)"
read -r rr_a rr_b rr_g <<<"$(growth 4)"
read -r rf_a rf_b rf_g <<<"$(growth 5)"

echo
echo "Soak: $requests GETs at $concurrency in flight, public client -> burrowlink-relay serve --dev -> burrowlink share -> nginx (1 worker), loopback."
echo "Answers checked by X-Id and SHA-256 of the body (7 files, 0 B to 64 KiB); deadline $deadline s per request."
echo "Machine: $(nproc) cores shared with other work; load average $load_before before, $load_after after."
echo
echo "requests    $(figure requests)"
echo "done        $(figure "done")"
echo "failed      $(figure failed)  (error status $(figure failed_status), timed out $(figure failed_timeout), connection $(figure failed_connection), not sent $(figure not_sent))"
echo "mismatched  $(figure mismatched)"
echo "unaccounted $(figure unaccounted)"
echo "throughput  $(figure req_per_s) req/s, $(figure mib_per_s) MiB/s of bodies, over $(figure seconds) s"
echo "latency     p50 $(figure p50_ms) ms, p99 $(figure p99_ms) ms, max $(figure max_ms) ms"
echo "connections $(figure connects) opened by the client, $(figure closed_by_relay) answers closed by the relay"
echo "relay       requests by class: ${relay_counts:-?}; in flight 3 s after: $in_flight_after, connections 3 s after: $conns_after (the agent's tunnel and this metrics request among them)"
echo "agent       answers passed on $agent_ok, errors $agent_errors${agent_first_error:+ (first: $agent_first_error)}"
echo "nginx       ${origin_status:-?}"
echo "CPU time    relay $relay_cpu s, agent $agent_cpu s"
echo
echo "$samples samples, 1 s apart; growth = mean of the last 10 % minus mean of the first 10 %."
echo
echo "| process | state | RSS / fds before the load | RSS first 10 % | RSS last 10 % | RSS growth | RSS peak | fds first 10 % | fds last 10 % | fds growth | fds peak | RSS / fds 3 s after |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
echo "| burrowlink-relay | $relay_state | $idle_relay | $rr_a KiB | $rr_b KiB | $rr_g KiB | $(peak 4) KiB | $rf_a | $rf_b | $rf_g | $(peak 5) | $after_relay_rss KiB / $after_relay_fds |"
echo "| burrowlink share | $agent_state | $idle_agent | $ar_a KiB | $ar_b KiB | $ar_g KiB | $(peak 2) KiB | $af_a | $af_b | $af_g | $(peak 3) | $after_agent_rss KiB / $after_agent_fds |"
if ((status)); then
  keep_work=1
  echo
  echo "FAILED: some requests were not answered rightly, or a program ended (work folder kept: $work)."
elif [ -n "$keep" ]; then
  echo
  echo "Work folder kept: $work"
fi
exit "$status"
