#!/usr/bin/env bash
# Cross-builds burrowlink.exe and the Windows test executables into
# build-win/ (or BUILD_DIR) with MinGW-w64, statically linked, then checks
# that every .exe imports system DLLs only. Run setup.sh once before.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${BURROW_WIN_CACHE:-$HOME/.cache/burrowlink-win}"
build="${BUILD_DIR:-$root/build-win}"
jobs="${JOBS:-2}"

source "$root/scripts/windows/openssl-options.sh"
if [ ! -f "$cache/prefix/lib/libssl.a" ] ||
   [ "$(cat "$cache/prefix/openssl-options" 2>/dev/null)" != "${openssl_options[*]}" ]; then
  echo "build: $cache/prefix is missing or was built with other OpenSSL options; run scripts/windows/setup.sh" >&2
  exit 1
fi

# -O2 as on Linux: at -O3 g++ 12 raises false -Wrestrict warnings inside
# std::string.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DBURROW_WIN_PREFIX="$cache/prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "$@" >/dev/null
cmake --build "$build" -j "$jobs"

# A static build imports nothing but DLLs that every Windows has; the MinGW
# runtime (libstdc++-6, libgcc_s, libwinpthread-1), OpenSSL or zlib DLLs
# would mean the .exe does not run on its own.
system='^(kernel32|advapi32|user32|gdi32|shell32|ole32|crypt32|bcrypt|ws2_32|mswsock|msvcrt|ucrtbase|ntdll|api-ms-win-.*)\.dll$'
status=0
while IFS= read -r exe; do
  while IFS= read -r dll; do
    if ! grep -qiE "$system" <<<"$dll"; then
      echo "build: $exe imports $dll, which is not a system DLL" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done < <(find "$build/src" "$build/tests" -name '*.exe' -not -path '*/CMakeFiles/*')
exit $status
