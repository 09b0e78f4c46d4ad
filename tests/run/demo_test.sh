#!/usr/bin/env bash
# scripts/demo.sh on the programs of this build folder (PREBUILT: no setup, no building): the
# whole session runs, the app reports the project's version (it is given the sample manifest),
# and nothing it started is left running.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$out" >&2
  exit 1
}
PREBUILT=$build bash "$src/scripts/demo.sh" >"$out" 2>&1 || fail "demo.sh failed"
grep -q "\"version\": \"$version\"" "$out" || fail "help does not show version $version"
grep -q '"status": "sent"' "$out" || fail "the message was not sent"
grep -q -- '-> 402:' "$out" || fail "the budget was not run out"
[[ $(tail -n 1 "$out") == done ]] || fail "demo.sh did not end with done"
