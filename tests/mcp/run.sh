#!/usr/bin/env bash
# Runs the MCP end-to-end tests (tests/mcp/*.test.mjs) with Node's test runner: the official MCP
# SDK client drives `tellwyn-call mcp` against a tellwyn-sandbox.
#
#   run.sh WORK_DIR [TEST_FILE...]
#
# The folder's package.json, package-lock.json and modules are copied into WORK_DIR (a folder of
# the build tree), `npm ci` installs the pinned SDK there (from the npm cache when it holds it;
# skipped while the lock is unchanged), and the tests run from there. The programs come from
# TELLWYN_CALL, TELLWYN_APP and TELLWYN_SANDBOX. Exit status 77 (skipped) when node or npm is
# missing.
set -euo pipefail

src=$(cd "$(dirname "$0")" && pwd)
[[ $# -ge 1 ]] || {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
}
work=$1
shift

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "mcp tests: $tool is missing (scripts/setup.sh test installs it); skipped" >&2
    exit 77
  fi
done
for var in TELLWYN_CALL TELLWYN_APP TELLWYN_SANDBOX; do
  if [[ -z ${!var:-} || ! -x ${!var} ]]; then
    echo "mcp tests: $var must name a built program (got '${!var:-}')" >&2
    exit 1
  fi
done

mkdir -p "$work"
rm -f "$work"/*.mjs # a test removed from the source folder must not run from an old copy
cp "$src"/package.json "$src"/package-lock.json "$src"/*.mjs "$work"/
# npm ci wipes and refills node_modules; a stamp of the lock it installed skips it next time.
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi

cd "$work"
if [[ $# -eq 0 ]]; then
  set -- *.test.mjs
fi
exec node --test --test-concurrency=4 "$@"
