#!/usr/bin/env bash
# Prepares the Windows x86-64 cross build: the MinGW-w64 toolchain, Wine and
# MinGW zlib from Debian, then OpenSSL and GoogleTest built once for the
# target into a cache folder outside the repository's tracked files
# (BURROW_WIN_CACHE, default $HOME/.cache/burrowlink-win). Safe to run again:
# each step is skipped when its result is already there (for OpenSSL: built
# with the options of openssl-options.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${BURROW_WIN_CACHE:-$HOME/.cache/burrowlink-win}"
prefix="$cache/prefix"
triple=x86_64-w64-mingw32
jobs="${JOBS:-2}"

# ca-certificates: Wine fills the Windows root store from /etc/ssl/certs,
# which the root-store test reads back.
"$root/scripts/install-packages.sh" \
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev libboost1.81-dev googletest \
  cmake ninja-build make perl dpkg-dev ca-certificates

mkdir -p "$prefix/include" "$prefix/lib/cmake"

# Boost is header-only here. The include folder holds just the boost
# headers, and a small config file stands in for Debian's, which would put
# all of /usr/include on the path.
ln -sfn /usr/include/boost "$prefix/include/boost"
boostcfg="$prefix/lib/cmake/Boost-1.81.0"
mkdir -p "$boostcfg"
cat >"$boostcfg/BoostConfig.cmake" <<CFG
# Boost headers for the MinGW build (written by scripts/windows/setup.sh).
set(Boost_FOUND TRUE)
set(Boost_VERSION 1.81.0)
set(Boost_INCLUDE_DIRS "$prefix/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$prefix/include")
endif()
CFG
cat >"$boostcfg/BoostConfigVersion.cmake" <<'CFG'
set(PACKAGE_VERSION 1.81.0)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
CFG

# OpenSSL from Debian's source package of the bookworm release, fetched
# through a source list of our own so the system's apt sources stay as they
# are. Only the libraries are built (no apps, no tests), with the folders
# set in openssl-options.sh. A stamp holds the options of the cached build:
# one made with other options is built again.
source "$root/scripts/windows/openssl-options.sh"
stamp="$prefix/openssl-options"
if [ ! -f "$prefix/lib/libssl.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${openssl_options[*]}" ]; then
  rm -f "$stamp"
  start=$SECONDS
  apt="$cache/apt"
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/sources.list.d"
  echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list"
  aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list"
           -o "Dir::Etc::SourceParts=$apt/sources.list.d"
           -o "Dir::State::Lists=$apt/lists"
           -o "Dir::Cache::Archives=$apt/archives"
           -o "Debug::NoLocking=1")
  # apt's download sandbox user cannot write into root's home.
  if [ "$(id -u)" -eq 0 ]; then aptopts+=(-o "APT::Sandbox::User=root"); fi
  apt-get "${aptopts[@]}" update -qq
  src="$cache/openssl-src"
  rm -rf "$src"
  mkdir -p "$src"
  (cd "$src" && apt-get "${aptopts[@]}" source -qq openssl >/dev/null)
  dir="$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)"
  (
    cd "$dir"
    ./Configure "${openssl_options[@]}" >/dev/null
    # OpenSSL's own sources warn a lot under MinGW; the log keeps that
    # out of the way unless the build fails.
    if ! make -s -j"$jobs" build_libs >"$cache/openssl-build.log" 2>&1; then
      tail -n 40 "$cache/openssl-build.log" >&2
      exit 1
    fi
  )
  cp -r "$dir/include/openssl" "$prefix/include/"
  cp "$dir/libssl.a" "$dir/libcrypto.a" "$prefix/lib/"
  rm -rf "$src"
  echo "${openssl_options[*]}" >"$stamp"
  echo "setup: OpenSSL for $triple built in $((SECONDS - start)) s"
fi

# GoogleTest from the sources Debian's googletest package installs.
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  start=$SECONDS
  build="$cache/gtest-build"
  rm -rf "$build"
  cmake -S /usr/src/googletest -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  echo "setup: GoogleTest for $triple built in $((SECONDS - start)) s"
fi

echo "setup: Windows cross build ready in $prefix"
