#!/usr/bin/env bash
# The unit tests' own homes (see zelqo_unit_test_home):
#   unit_test_homes.sh make DIR TEST...    an empty home DIR/TEST for each test, DIR emptied first
#   unit_test_homes.sh check DIR TEST...   fails naming each test whose home is not empty
set -u
what=$1 dir=$2
shift 2
case "$what" in
  make)
    rm -rf -- "$dir"
    for t in "$@"; do mkdir -p -m 700 "$dir/$t" || exit 1; done
    ;;
  check)
    fails=0
    for t in "$@"; do
      [ -d "$dir/$t" ] || continue
      if [ -n "$(ls -A "$dir/$t")" ]; then
        echo "$t wrote into its home ($dir/$t):"
        (cd "$dir/$t" && find . -mindepth 1 | sort | sed 's|^\./|   |')
        fails=$((fails + 1))
      fi
    done
    exit "$fails"
    ;;
  *)
    echo "usage: unit_test_homes.sh make|check DIR TEST..." >&2
    exit 2
    ;;
esac
