# Shared by the benchmark scripts (sourced, not run): a work folder and the
# processes started into it, ended on every exit, free loopback ports, an
# nginx origin and a development relay. The sourcing script sets bench_name
# first; messages start with it.
# Variables flow both ways between this file and the script that sources it.
# shellcheck shell=bash disable=SC2034,SC2154

# ---- tools and binaries ----
# Installs the commands named that are missing (nginx from nginx-light when
# it can be).
bench_tools() {
  PATH="$PATH:/usr/sbin:/sbin"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "$tool" = nginx ]; then
      "$root/scripts/install-packages.sh" nginx-light || "$root/scripts/install-packages.sh" nginx
    else
      "$root/scripts/install-packages.sh" "$tool"
    fi
  done
}

# Builds the targets named in $build, configured for the benchmarks when it
# is not configured yet.
bench_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBURROW_BENCH=ON \
      -DBURROW_TESTS=OFF >/dev/null
  fi
  echo "$bench_name: building $* in $build ..." >&2
  cmake --build "$build" --target "$@" -j2 >/dev/null
}

# ---- processes, cleaned up on every exit ----
work="$(mktemp -d "${TMPDIR:-/tmp}/$bench_name.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # keep_work set: the logs stay for a look afterwards.
  [ -n "${keep_work:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port nothing listens on now (loopback, a random try at a time). The
# ports come from below the kernel's range for outgoing connections: a
# benchmark leaves thousands of those behind, and a listener cannot take a
# port one of them still holds.
free_port() {
  local p low
  low="$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  ((low > 12000)) || low=32768
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "$bench_name: no free port found" >&2
  exit 1
}

# Waits (at most $3 seconds) until file $1 holds a line matching $2; with a
# pid as $4, gives up as soon as that process has ended.
wait_for_line() {
  local file="$1" pattern="$2" limit="$3" pid="${4:-}"
  for _ in $(seq $((limit * 10))); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$bench_name: no '$pattern' in $file within $limit s:" >&2
  tail -n 20 "$file" >&2 || true
  exit 1
}

# A "Vm..." line of /proc/<pid>/status (VmRSS, VmHWM), in KiB.
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# A process's CPU time, utime + stime, in seconds. The command name may hold
# spaces: fields are counted after its closing ")".
cpu_seconds() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  sed 's/.*) //' "/proc/$1/stat" | awk -v t="$ticks" '{ printf "%.2f", ($12 + $13) / t }'
}

# ---- the origin ----
# Starts nginx on a free loopback port (and [::1] when there is one), with
# $1 worker processes, serving $work/www, with $2 added to its server block
# ("@PORT@" there stands for the port); sets origin_port. A port may be
# taken between the check and nginx's bind (by an outgoing connection, say):
# then another, up to five.
start_nginx() {
  local workers="$1" extra="$2" pid
  local nginx_bin
  nginx_bin="$(command -v nginx)"
  mkdir -p "$work/www" "$work/nginx"
  chmod 755 "$work" "$work/www"
  for _ in 1 2 3 4 5; do
    origin_port="$(free_port)"
    local ipv6_listen=""
    if [ -e /proc/net/if_inet6 ] && grep -q '^0\{31\}1 ' /proc/net/if_inet6; then
      ipv6_listen="listen [::1]:$origin_port;"
    fi
    cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$origin_port;
    $ipv6_listen
    root $work/www;
${extra//@PORT@/$origin_port}
  }
}
NGINX
    "$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
      >"$work/nginx/out.log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$origin_port") 2>/dev/null; then
        pids+=("$pid")
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$bench_name: nginx did not start:" >&2
  cat "$work/nginx/error.log" >&2
  exit 1
}

# ---- a relay in development mode on loopback ----
# Starts $relay_bin as "serve --dev" with its output in $work/$1.log and
# the flags after $1; sets relay_pid, relay_port, relay_admin_port and
# relay_token.
start_relay() {
  local name="$1"
  shift
  # TMPDIR: the development token file goes into the work folder.
  TMPDIR="$work" "$relay_bin" serve --dev --listen 127.0.0.1:0 --admin 127.0.0.1:0 "$@" \
    >"$work/$name.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_for_line "$work/$name.log" "Dev token :" 10 "$relay_pid"
  relay_port="$(sed -n 's/^  Listening : 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/$name.log")"
  relay_admin_port="$(sed -n 's/^  Admin     : http:\/\/127\.0\.0\.1:\([0-9]*\)\/.*/\1/p' "$work/$name.log")"
  relay_token="$(sed -n 's/^  Dev token : //p' "$work/$name.log")"
}
