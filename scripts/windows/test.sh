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
# Headless: nothing may try to open a window.
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

# One wineserver for the whole run, ended however the run ends. Without it
# each test would start its own, and Wine's helper processes from the first
# would keep ctest's output pipe open until that test's timeout.
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
# The first process in a prefix starts Wine's services; let that happen
# outside any test.
"$wine" cmd /c exit 0 >/dev/null 2>&1 || true

ctest --test-dir "$build" --output-on-failure --timeout 120 -j "${JOBS:-2}"
