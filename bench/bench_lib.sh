# Shared by the benchmark scripts (sourced, not run): a work folder and the
# processes started into it, ended on every exit, and free loopback ports.
# The sourcing script sets bench_name first; messages start with it.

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
  rm -rf "$work"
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
