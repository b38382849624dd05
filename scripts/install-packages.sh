#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed
# yet, with apt-get (through sudo when not root). Safe to run again.
set -euo pipefail

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Servers among the packages (the test proxies) are started by the tests
# themselves, never as system services: a policy-rc.d that forbids starting
# services, for the length of the install, unless the system already has one.
own_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  own_policy=1
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ -n "$own_policy" ]; then $sudo rm -f /usr/sbin/policy-rc.d; fi
