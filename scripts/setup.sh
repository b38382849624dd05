#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need, when
# missing. Safe to run again.
set -euo pipefail
"$(dirname "$0")/install-packages.sh" \
  g++ cmake ninja-build pkg-config \
  libboost1.81-dev libssl-dev zlib1g-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  python3 openssl procps util-linux curl \
  tinyproxy dante-server \
  nats-server haproxy libnats-dev \
  dpkg-dev file
# Chromium, node and the browser test's npm packages.
"$(dirname "$0")/browser-setup.sh"
echo "setup: all packages present"
