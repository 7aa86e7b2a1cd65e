#!/bin/sh
# The module graph check refuses, at configure time, libraries that link each other in a loop
# (also through a longer path and through a generator expression) and a library that links the
# composition root, naming what it found; an acyclic graph passes.
set -u
helpers="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
# expect: "pass" or the text the failure must contain; the rest: the libraries, one "name:links" each.
check() {
  expect="$1"
  shift
  mkdir -p "$work/p" && rm -rf "$work/p/"* "$work/b"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(p CXX)\ninclude(%s)\n' "$helpers" > "$work/p/CMakeLists.txt"
  for lib in "$@"; do
    name=${lib%%:*}
    links=${lib#*:}
    : > "$work/p/$name.cpp"
    printf 'zelqo_library(%s SOURCES %s.cpp LIBS %s)\n' "$name" "$name" "$links" >> "$work/p/CMakeLists.txt"
  done
  printf 'zelqo_check_module_graph(ROOT zelqo_root)\n' >> "$work/p/CMakeLists.txt"
  if cmake -S "$work/p" -B "$work/b" > "$work/out" 2>&1; then
    if [ "$expect" != pass ]; then
      echo "configure passed with: $*"; fails=$((fails + 1))
    fi
  elif [ "$expect" = pass ]; then
    echo "configure failed with: $*"; cat "$work/out"; fails=$((fails + 1))
  elif ! tr -s ' \n' ' ' < "$work/out" | grep -qF "$expect"; then
    echo "expected \"$expect\" with: $*"; cat "$work/out"; fails=$((fails + 1))
  fi
}
check pass "zelqo_a:zelqo_b" "zelqo_b:zelqo_c" "zelqo_c:" "zelqo_d:zelqo_b zelqo_c" "zelqo_root:zelqo_a zelqo_d"
check "cycle: zelqo_a -> zelqo_b -> zelqo_a" "zelqo_a:zelqo_b" "zelqo_b:zelqo_a"
check "cycle: zelqo_b -> zelqo_c -> zelqo_d -> zelqo_b" "zelqo_a:zelqo_b" "zelqo_b:zelqo_c" "zelqo_c:zelqo_d" "zelqo_d:zelqo_b"
check "cycle: zelqo_a -> zelqo_b -> zelqo_a" "zelqo_a:\$<TARGET_NAME_IF_EXISTS:zelqo_b>" "zelqo_b:zelqo_a"
check "library zelqo_a links the composition root zelqo_root" "zelqo_root:zelqo_b" "zelqo_b:" "zelqo_a:zelqo_root"
exit $fails
