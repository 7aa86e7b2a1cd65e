#!/usr/bin/env bash
# The scripts that start the tests' servers keep the servers and their clients off the caller's
# home: run from a shell with a fresh home and no XDG folders, each leaves that home empty.
set -u
root=$1
home=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$home" "$out"' EXIT
fails=0
check() {
  local name=$1
  shift
  if ! env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME HOME="$home" "$@" >"$out" 2>&1; then
    echo "$name failed:"
    cat "$out"
    fails=$((fails + 1))
  fi
  if [ -n "$(ls -A "$home")" ]; then
    echo "$name wrote into the home:"
    find "$home" -mindepth 1
    find "$home" -mindepth 1 -delete
    fails=$((fails + 1))
  fi
}
check with-pulse "$root/scripts/with-pulse" pactl info
check with-keyring "$root/scripts/with-keyring" true
check with-xvfb "$root/scripts/with-xvfb" true
check with-test-servers "$root/scripts/with-test-servers" pactl info
exit "$fails"
