#!/bin/sh
# Usage: unshare -m sh in_private_mounts.sh DIR COMMAND [ARG...]
#
# Runs COMMAND with the files of DIR laid over the system's own: DIR/hosts
# and DIR/resolv.conf always, DIR/passwd and DIR/shadow when they exist. Run
# it in a mount namespace of its own (unshare -m makes its mounts private),
# so the rest of the machine never sees these files. The hosts file lets a
# proxy resolve the tests' relay name to loopback; resolv.conf pointing at
# 127.0.0.1 keeps any other lookup on this machine. exec keeps the process
# id, so whoever started us can stop COMMAND by it.
set -eu
dir=$1
shift
for name in hosts resolv.conf passwd shadow; do
  case $name in
    hosts | resolv.conf) mount --bind "$dir/$name" "/etc/$name" ;;
    *) if [ -f "$dir/$name" ]; then mount --bind "$dir/$name" "/etc/$name"; fi ;;
  esac
done
exec "$@"
