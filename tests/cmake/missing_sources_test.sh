#!/bin/sh
# The project's helpers refuse a test whose source is missing and a library without sources at
# configure time, instead of leaving them out with a status line.
set -u
helpers="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
for case in "zelqo_test(t SOURCES not_there.cpp)" "zelqo_library(l SOURCES)"; do
  mkdir -p "$work/p" && rm -rf "$work/p/"* "$work/b"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\ninclude(%s)\n%s\n' "$helpers" "$case" > "$work/p/CMakeLists.txt"
  if cmake -S "$work/p" -B "$work/b" > "$work/out" 2>&1; then
    echo "configure passed with: $case"; cat "$work/out"; fails=$((fails + 1))
  fi
done
exit $fails
