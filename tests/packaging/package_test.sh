#!/usr/bin/env bash
# package_test.sh BUILD_DIR VERSION
# Builds the Debian package of BUILD_DIR with cpack into a scratch folder,
# unpacks it with dpkg-deb into a scratch root and checks what is there:
# both programs run from it (versions, the relay's development mode starts,
# answers /healthz and stops on SIGTERM), the completion scripts are the
# programs' own, the unit is accepted by systemd, the sysusers.d and
# tmpfiles.d entries make the service's user and folder.
set -euo pipefail
build="$1"
version="$2"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/burrowlink-package-test.XXXXXX")"
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill -KILL "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf -- "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# ---- build and unpack ----
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}
debs=("$scratch"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "FAILED: cpack made no single .deb" >&2
  ls -l "$scratch/out" >&2
  exit 1
}
deb="${debs[0]}"
echo "package: $(basename "$deb")"

check "package name" test "$(dpkg-deb -f "$deb" Package)" = burrowlink
check "package version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "depends: $depends"
# The package names alone, without their versions.
depends_names=" $(sed -E 's/ *\([^)]*\)//g; s/,/ /g' <<<"$depends") "
for lib in libc6 libssl3 libstdc++6 zlib1g; do
  check "depends on $lib" test "${depends_names#* $lib }" != "$depends_names"
done
check "postinst is in the control part" bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -t | grep -qx './postinst'"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
agent="$root/usr/bin/burrowlink"
relay="$root/usr/bin/burrowlink-relay"

# ---- the programs ----
check "burrowlink --version" test "$("$agent" --version)" = "burrowlink version $version"
check "burrowlink-relay --version" test "$("$relay" --version)" = "burrowlink-relay version $version"

# Its development token file goes to a temporary folder: the scratch one.
TMPDIR="$scratch" "$relay" serve --dev --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$scratch/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do
  grep -q '^  Dev token : ' "$scratch/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
check "the relay prints its banner" grep -q '^  Dev token : ' "$scratch/relay.log"
admin="$(sed -n 's/^  Admin     : \(http:[^ ]*\)\/metrics .*/\1/p' "$scratch/relay.log")"
check "the relay answers /healthz" test "$(curl -sS --noproxy '*' --max-time 5 "$admin/healthz" 2>&1)" = ok
kill -TERM "$relay_pid"
status=0
for _ in $(seq 100); do
  kill -0 "$relay_pid" 2>/dev/null && [ "$(ps -o stat= -p "$relay_pid")" != Z ] || break
  sleep 0.1
done
wait "$relay_pid" || status=$?
relay_pid=""
check "the relay stops on SIGTERM with status 0" test "$status" -eq 0
check "the relay says it stopped" grep -qx 'stopped' "$scratch/relay.log"
cat "$scratch/relay.log"

# ---- the files around them ----
share="$root/usr/share"
for program in burrowlink burrowlink-relay; do
  for shell in bash zsh fish; do
    case "$shell" in
      bash) file="$share/bash-completion/completions/$program" ;;
      zsh) file="$share/zsh/vendor-completions/_$program" ;;
      fish) file="$share/fish/vendor_completions.d/$program.fish" ;;
    esac
    check "$shell completion of $program is not empty" test -s "$file"
    check "$shell completion of $program is the program's own" \
      cmp -s "$file" <("$root/usr/bin/$program" completion "$shell")
  done
  check "bash completion of $program parses" bash -n "$share/bash-completion/completions/$program"
done

unit="$root/usr/lib/systemd/system/burrowlink-relay.service"
check "the unit is installed" test -f "$unit"
check "the unit runs serve" grep -q '^ExecStart=burrowlink-relay serve ' "$unit"
check "the unit reloads with SIGHUP" grep -qF 'ExecReload=/bin/kill -HUP $MAINPID' "$unit"
# What the postinst does on a real system, here inside the scratch root: the
# service user, then its folder owned by it (giving a folder away takes root).
if [ "$(id -u)" -eq 0 ] && command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  mkdir -p "$root/etc"
  systemd-sysusers --root="$root" burrowlink-relay.conf >/dev/null 2>&1 || true
  check "sysusers.d makes the burrowlink-relay user" \
    grep -q '^burrowlink-relay:x:[0-9]*:[0-9]*:.*:/var/lib/burrowlink-relay:' "$root/etc/passwd"
  systemd-tmpfiles --root="$root" --create burrowlink-relay.conf >/dev/null 2>&1 || true
  uid="$(sed -n 's/^burrowlink-relay:x:\([0-9]*\):.*/\1/p' "$root/etc/passwd")"
  check "tmpfiles.d makes /var/lib/burrowlink-relay, the user's, mode 0750" \
    test "$(stat -c '%u %a' "$root/var/lib/burrowlink-relay" 2>&1)" = "$uid 750"
else
  check "sysusers.d entry" grep -q '^u burrowlink-relay ' "$root/usr/lib/sysusers.d/burrowlink-relay.conf"
  check "tmpfiles.d entry" grep -q '^d /var/lib/burrowlink-relay ' "$root/usr/lib/tmpfiles.d/burrowlink-relay.conf"
fi
# systemd's own reading of the unit, with the unpacked relay as its command:
# any complaint (an unknown key, a bad value) fails.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/unit"
  sed "s#^ExecStart=burrowlink-relay #ExecStart=$relay #" "$unit" >"$scratch/unit/burrowlink-relay.service"
  verify="$(systemd-analyze verify "$scratch/unit/burrowlink-relay.service" 2>&1)" || verify+=" (failed)"
  check "systemd-analyze verify: no complaint${verify:+: $verify}" test -z "$verify"
fi
check "README in the doc folder" test -s "$share/doc/burrowlink/README.md"
check "example service flags in the doc folder" test -s "$share/doc/burrowlink/examples/burrowlink-relay.default"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
