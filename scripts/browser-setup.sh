#!/usr/bin/env bash
# What the inspector's browser test needs: Debian's Chromium, node and npm
# (from Debian, and only when no node is installed at all), then the test's
# pinned npm packages (tests/browser/package-lock.json) with `npm ci`.
# Safe to run again: `npm ci` is skipped while node_modules was installed
# from this very lock (a copy of it is kept there as a stamp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
here="$root/tests/browser"

packages=(chromium)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
"$root/scripts/install-packages.sh" "${packages[@]}"

stamp="$here/node_modules/.installed-from-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi
echo "browser-setup: Chromium $(chromium --version 2>/dev/null | awk '{print $2}'), node $(node --version), test packages present"
