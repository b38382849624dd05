#!/usr/bin/env bash
# Runs a whole tunnel on this machine: builds both programs, then starts
#   - the relay in development mode on loopback (port 8080 when free),
#   - a small static site (python3 -m http.server) on a free loopback port,
#   - the agent, sharing that site as "demo" through the relay,
# fetches the page once through the tunnel and prints the public URL and
# the address of the tunnel's request inspector.
# Ctrl+C stops all of it.
#
#   scripts/demo.sh           run until Ctrl+C, streaming the relay's and the agent's logs
#   scripts/demo.sh --check   start everything on free ports, fetch and verify the page
#                             through the tunnel and the inspector's page, stop, exit 0
#                             (or 1 on any failure)
#
# Environment:
#   BURROWLINK_BIN, BURROWLINK_RELAY_BIN  the two programs; when both are set nothing is built
#   BUILD_DIR                             the build folder otherwise (default: build/)
#   DEMO_PORT, DEMO_ADMIN_PORT            the relay's public and admin ports (default 8080
#                                         and 9090; a busy one is replaced by a free one)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
mode=run
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

say() { printf '%s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

for tool in python3 curl ps pgrep setsid; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run ./scripts/setup.sh first"
done

# ---- the programs ----
if [ -n "${BURROWLINK_BIN:-}" ] && [ -n "${BURROWLINK_RELAY_BIN:-}" ]; then
  agent_bin="$BURROWLINK_BIN"
  relay_bin="$BURROWLINK_RELAY_BIN"
else
  build="${BUILD_DIR:-$root/build}"
  say "Building burrowlink and burrowlink-relay in $build ..."
  BUILD_DIR="$build" "$root/scripts/build.sh"
  agent_bin="$build/src/burrowlink"
  relay_bin="$build/src/relay/burrowlink-relay"
fi
[ -x "$agent_bin" ] || fail "no agent program at $agent_bin"
[ -x "$relay_bin" ] || fail "no relay program at $relay_bin"

# ---- processes ----
# Each child runs in a process group of its own (setsid), so that Ctrl+C
# reaches this script alone, which then stops them in order: the agent
# first (it closes its tunnel), then the relay, then the site.
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/burrowlink-demo.XXXXXX")"
site_pid="" relay_pid="" agent_pid="" stream_pids=() stopped=""

alive() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ $state != Z* ]]
}

# True while a process of the group led by $1 still runs.
group_alive() {
  local member
  for member in $(pgrep -g "$1"); do
    ! alive "$member" || return 0
  done
  return 1
}

# Stops the process group led by $1: signal $3 (default TERM), then KILL
# after $2 seconds; returns once the group is gone or 2 s after the KILL.
stop_group() {
  local pid="$1" within="$2" signal="${3:-TERM}" waited=0
  [ -n "$pid" ] || return 0
  kill "-$signal" -- "-$pid" 2>/dev/null || true
  while group_alive "$pid" && ((waited < within * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if group_alive "$pid"; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    waited=0
    while group_alive "$pid" && ((waited < 20)); do
      sleep 0.1
      waited=$((waited + 1))
    done
  fi
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  [ -z "$stopped" ] || return 0
  stopped=1
  trap '' INT TERM HUP
  # The agent gets what Ctrl+C would give it.
  stop_group "$agent_pid" 5 INT
  stop_group "$relay_pid" 10
  stop_group "$site_pid" 5
  # The streams last, so that the agent's and the relay's last words show.
  local pid
  for pid in "${stream_pids[@]}"; do stop_group "$pid" 2; done
  # Nothing may outlive the demo: every group must be empty now.
  local left=""
  for pid in "$agent_pid" "$relay_pid" "$site_pid" "${stream_pids[@]}"; do
    [ -z "$pid" ] || ! group_alive "$pid" || left+=" $pid"
  done
  rm -rf -- "$run_dir"
  if [ -n "$left" ]; then
    echo "demo: processes left running in groups:$left" >&2
    return 1
  fi
}

show_logs() {
  local name
  for name in relay agent site; do
    [ -s "$run_dir/$name.log" ] || continue
    echo "---- $name log ----" >&2
    tail -n 40 "$run_dir/$name.log" >&2
  done
}

interrupted="" streaming=""
on_exit() {
  local status=$?
  # Once the logs stream, they have been seen already.
  if ((status != 0)) && [ -z "$stopped" ] && [ -z "$streaming" ]; then show_logs; fi
  stop_all || status=1
  [ -z "$interrupted" ] || say "Stopped."
  exit "$status"
}
trap on_exit EXIT
trap 'exit 1' TERM HUP
if [ "$mode" = run ]; then
  # Ctrl+C is how the demo ends.
  trap 'interrupted=1; echo; say "Stopping ..."; exit 0' INT
else
  trap 'exit 1' INT
fi

# Waits up to $4 seconds for a line matching $2 in file $1 while process $3
# lives.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3" deadline=$((SECONDS + $4))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if ! alive "$pid" || ((SECONDS >= deadline)); then
      grep -q -- "$pattern" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
  done
}

# True when a listener could bind 127.0.0.1:$1 now (as the relay binds it,
# with SO_REUSEADDR).
port_free() {
  python3 - "$1" <<'EOF' 2>/dev/null
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
EOF
}

# ---- the sample site ----
nonce="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
site_dir="$run_dir/site"
mkdir -p "$site_dir"
cat >"$site_dir/index.html" <<EOF
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Burrowlink demo</title>
<link rel="icon" href="data:,">
<style>
  body { font-family: system-ui, sans-serif; background: #f4f1ea; color: #2b2b2b; margin: 0; }
  main { max-width: 38em; margin: 4em auto; padding: 2em 2.5em; background: #fff;
         border-radius: 12px; box-shadow: 0 2px 12px rgba(0, 0, 0, .08); }
  h1 { margin-top: 0; font-size: 1.6em; }
  ol { line-height: 1.7; }
  code { background: #f0ede6; padding: .1em .35em; border-radius: 4px; }
  .run { color: #888; font-size: .85em; margin-bottom: 0; }
</style>
</head>
<body>
<main>
<h1>Hello from the other end of the burrow</h1>
<p>This page came through the tunnel.</p>
<ol>
  <li>Your browser asked the relay for <code>demo.localhost</code>.</li>
  <li>The relay passed the request down the agent's WebSocket tunnel.</li>
  <li>The agent fetched this page from a local web server on port <code>SITE_PORT</code> and sent it back the same way.</li>
</ol>
<p class="run">Demo run <code>$nonce</code></p>
</main>
</body>
</html>
EOF

setsid python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site_dir" >"$run_dir/site.log" 2>&1 &
site_pid=$!
wait_for_line "$run_dir/site.log" "Serving HTTP on" "$site_pid" 10 || fail "the sample site did not start"
site_port="$(sed -n 's/^Serving HTTP on .* port \([0-9]*\) .*/\1/p' "$run_dir/site.log" | head -n 1)"
[ -n "$site_port" ] || fail "the sample site did not say its port"
sed -i "s/SITE_PORT/$site_port/" "$site_dir/index.html"

# ---- the relay ----
# Its development token file goes to a temporary folder: this run's own.
start_relay() {
  : >"$run_dir/relay.log"
  TMPDIR="$run_dir" setsid "$relay_bin" serve --dev --listen "127.0.0.1:$1" --admin "127.0.0.1:$2" --shutdown-grace 5 \
    >"$run_dir/relay.log" 2>&1 &
  relay_pid=$!
  wait_for_line "$run_dir/relay.log" "^  Dev token : " "$relay_pid" 10
}
if [ "$mode" = check ]; then
  port=0 admin_port=0
else
  port="${DEMO_PORT:-8080}" admin_port="${DEMO_ADMIN_PORT:-9090}"
  port_free "$port" || { say "Port $port is busy; the relay takes a free one."; port=0; }
  port_free "$admin_port" || { say "Port $admin_port is busy; the admin listener takes a free one."; admin_port=0; }
fi
if ! start_relay "$port" "$admin_port"; then
  # A port taken in the meantime: once more on ports the system picks.
  if ((port != 0 || admin_port != 0)) && ! alive "$relay_pid"; then
    wait "$relay_pid" 2>/dev/null || true
    start_relay 0 0 || fail "the relay did not start"
  else
    fail "the relay did not start"
  fi
fi
relay_port="$(sed -n 's/^  Listening : .*:\([0-9]*\) (http)$/\1/p' "$run_dir/relay.log")"
admin_url="$(sed -n 's/^  Admin     : \(http:[^ ]*\)\/metrics .*/\1/p' "$run_dir/relay.log")"
token="$(sed -n 's/^  Dev token : //p' "$run_dir/relay.log")"
[ -n "$relay_port" ] && [ -n "$token" ] && [ -n "$admin_url" ] || fail "cannot read the relay's banner"

# ---- the agent ----
relay_url="ws://localhost:$relay_port/tunnel"
setsid "$agent_bin" share -p "$site_port" -s demo -t "$token" -r "$relay_url" >"$run_dir/agent.log" 2>&1 &
agent_pid=$!
wait_for_line "$run_dir/agent.log" "Tunnel is live!" "$agent_pid" 20 || fail "the agent's tunnel did not come up"
wait_for_line "$run_dir/agent.log" "Public URL : " "$agent_pid" 5 || fail "the agent printed no public URL"
public_url="$(sed -n 's/^ *Public URL : \(http[^ ]*\).*/\1/p' "$run_dir/agent.log" | head -n 1)"
public_url="${public_url%/}/"
inspector_url="$admin_url/inspect/demo/"
relay_lines="$(wc -l <"$run_dir/relay.log")"
agent_lines="$(wc -l <"$run_dir/agent.log")"

# ---- one fetch through the tunnel ----
page="$run_dir/fetched.html"
status="$(curl -sS --noproxy '*' --max-time 15 -o "$page" -w '%{http_code}' "$public_url")" ||
  fail "curl $public_url failed"
[ "$status" = 200 ] || fail "GET $public_url answered $status, not 200"
grep -q "This page came through the tunnel." "$page" && grep -q "$nonce" "$page" ||
  fail "GET $public_url answered with a page that is not the sample site's"

if [ "$mode" = check ]; then
  health="$(curl -sS --noproxy '*' --max-time 5 "$admin_url/healthz")" || fail "the admin listener did not answer"
  [ "$health" = ok ] || fail "$admin_url/healthz answered '$health', not 'ok'"
  # A development relay opens the inspector without a token.
  inspector="$run_dir/inspector.html"
  status="$(curl -sS --noproxy '*' --max-time 5 -o "$inspector" -w '%{http_code}' "$inspector_url")" ||
    fail "curl $inspector_url failed"
  [ "$status" = 200 ] && grep -q 'src="/inspect/-/inspector.js"' "$inspector" ||
    fail "$inspector_url answered $status, not the inspector's page"
  say "demo check: $public_url served the sample page through the tunnel (relay port $relay_port, site port $site_port)"
  say "demo check: $inspector_url served the request inspector"
  stop_all || fail "processes were left running"
  exit 0
fi

cat <<EOF

Burrowlink demo: a local site is live through a tunnel on this machine.

  Public URL : $public_url   (open it in a browser)
  Try it     : curl $public_url
  Inspector  : $inspector_url   (every request through the tunnel, live)
  Site       : http://127.0.0.1:$site_port/ (a static folder, $site_dir)
  Relay      : $relay_url for agents
  Metrics    : $admin_url/metrics   (health: $admin_url/healthz)
  Dev token  : $token
  Share more : $agent_bin share -p 3000 -s myapp -t $token -r $relay_url

Fetched $public_url through the tunnel: $status, $(wc -c <"$page") bytes.
The relay's and the agent's logs follow. Press Ctrl+C to stop everything.

EOF

streaming=1
setsid bash -c 'tail -n "+$1" -F "$2" 2>/dev/null | sed -u "s/^/relay | /"' _ "$((relay_lines + 1))" "$run_dir/relay.log" &
stream_pids+=($!)
setsid bash -c 'tail -n "+$1" -F "$2" 2>/dev/null | sed -u "s/^/agent | /"' _ "$((agent_lines + 1))" "$run_dir/agent.log" &
stream_pids+=($!)

# Runs until Ctrl+C, or until one of the three ends by itself.
set +e
wait -n "$agent_pid" "$relay_pid" "$site_pid"
set -e
sleep 0.3
for name in agent relay site; do
  pid_var="${name}_pid"
  alive "${!pid_var}" || fail "the $name stopped by itself; stopping the rest"
done
fail "a process of the demo stopped by itself; stopping the rest"
