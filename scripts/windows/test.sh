#!/usr/bin/env bash
# Builds the Windows executables and runs their tests under Wine, in a fresh
# Wine prefix inside the build folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build-win}"
export BUILD_DIR="$build"
"$root/scripts/windows/build.sh"

wine="$(command -v wine || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET or HTML engine installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless: no X display, whatever the calling shell has.
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
timeout 300 "$wine" wineboot --init >/dev/null 2>&1
# Windows reads a path such as /usr/local/ssl as \usr\local\ssl on the
# current drive. Wine first takes it for a Unix path when a drive maps it,
# and its Z: drive maps all of /: the tests would then see the host's files
# where Windows sees the current drive's. The build folder gets a drive of
# its own instead.
rm "$WINEPREFIX/dosdevices/z:"
ln -s "$build" "$WINEPREFIX/dosdevices/b:"
# Wine's null display driver: without it, and with no X display, no window
# can be made, and the agent keeps a hidden one for session-end messages.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# The prefix's first wineserver ends (and the driver setting takes hold
# with the next one).
timeout 120 "$wineserver" -w

# One wineserver for the whole run, ended however the run ends. Without it
# each test would start its own, and Wine's helper processes from the first
# would keep ctest's output pipe open until that test's timeout.
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
# The first process in a prefix starts Wine's services; let that happen
# outside any test.
timeout 120 "$wine" cmd /c exit 0 >/dev/null 2>&1 || true

# Started straight from Linux, the program's parent process is not found
# under Wine: the desktop start-up test must let it run.
version="$(timeout 60 "$wine" "$build/src/burrowlink.exe" --version)"
if [ "$version" != "burrowlink version 1.0.0" ]; then
  echo "test: burrowlink.exe --version printed: $version" >&2
  exit 1
fi

ctest --test-dir "$build" --output-on-failure --timeout 120 -j "${JOBS:-2}"
