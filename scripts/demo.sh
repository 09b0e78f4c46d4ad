#!/usr/bin/env bash
# Tries tellwyn-app end to end without an account: starts tellwyn-sandbox (a local stand-in for the
# broker) on a free port, starts the app against it with the sample manifest and a throwaway
# identity, socket and home directory, calls a few methods with tellwyn-call, and stops both.
#
#   scripts/demo.sh
#
# It builds what scripts/run.sh builds, where run.sh builds it: tellwyn-app, tellwyn-call and
# tellwyn-sandbox in Release into build-run (the run preset), installing the missing packages
# first (scripts/setup.sh run). After run.sh, or before it, the second script compiles nothing.
# BUILD_DIR picks another build folder. PREBUILT=DIR runs the programs already built in DIR as
# they are: no setup, no configuring, no building. The build runs CMAKE_BUILD_PARALLEL_LEVEL jobs
# at once, or one per core when that is unset.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/programs.sh
build_programs
BUILD=$programs

APP=$BUILD/cmd/tellwyn-app/tellwyn-app
CALL=$BUILD/tools/tellwyn-call/tellwyn-call
SANDBOX=$BUILD/tools/tellwyn-sandbox/tellwyn-sandbox
MANIFEST=$BUILD/share/tellwyn-app/manifest.json
for f in "$APP" "$CALL" "$SANDBOX" "$MANIFEST"; do
  if [[ ! -f $f ]]; then
    echo "demo.sh: $f is missing; build the folder first" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tellwyn-demo.XXXXXX")
SOCK=$WORK/app.sock
APP_PID=
SANDBOX_PID=

# stop ends one process we started, politely first.
stop() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  stop "$APP_PID"
  stop "$SANDBOX_PID"
  if [[ $status -ne 0 ]]; then
    echo "demo failed; the logs:" >&2
    cat "$WORK"/*.log >&2 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for runs a test until it holds, for up to 10 seconds.
wait_for() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "gave up waiting for: $*" >&2
  return 1
}

"$SANDBOX" -listen 127.0.0.1:0 2>"$WORK/sandbox.log" &
SANDBOX_PID=$!
wait_for grep -q "listening on" "$WORK/sandbox.log"
ORIGIN=$(sed -n 's/^tellwyn-sandbox: listening on \(http[^ ]*\).*/\1/p' "$WORK/sandbox.log")
echo "sandbox broker at $ORIGIN"

# The manifest gives the app its version (shown by help). It is copied to a folder of its own:
# the build's config.json beside it would name a broker, and this one is the sandbox.
mkdir -p "$WORK/home" "$WORK/app"
cp "$MANIFEST" "$WORK/app/manifest.json"
env -u APP HOME="$WORK/home" TELLWYN_BACKEND_URL="$ORIGIN/io.karvo.tellwyn" \
  "$APP" -socket "$SOCK" -identity "$WORK/identity.json" -manifest "$WORK/app/manifest.json" \
  2>"$WORK/app.log" &
APP_PID=$!
wait_for test -S "$SOCK"
echo "tellwyn-app on $SOCK"

# call shows the command, then runs it; the app's error answers (status 1) do not end the demo.
call() {
  echo
  printf '%s' "\$ tellwyn-call -socket \$SOCK"
  local a
  for a in "$@"; do
    if [[ $a == *[\ \"{}]* ]]; then printf " '%s'" "$a"; else printf ' %s' "$a"; fi
  done
  echo
  local status=0
  "$CALL" -socket "$SOCK" "$@" || status=$?
  if [[ $status -eq 2 ]]; then exit 2; fi
  return 0
}

echo
echo "\$ tellwyn-call -socket \$SOCK help | head -n 15"
{ "$CALL" -socket "$SOCK" help || true; } | head -n 15

call usage
call create_agent '{"name":"Front desk","voice":"aria","systemPrompt":"You are a friendly receptionist."}'
AGENT=$("$CALL" -socket "$SOCK" -raw list_agents | sed -n 's/.*"id":"\(agent_[0-9]*\)".*/\1/p' | head -n 1)
call buy_number "{\"country\":\"US\",\"agentId\":\"$AGENT\",\"areaCode\":\"415\"}"
call mynumber
call send_message "{\"agent_id\":\"$AGENT\",\"to_number\":\"+14155550123\",\"body\":\"Hello from the tellwyn sandbox\"}"
echo
echo "# a second number would overdraw the sandbox's \$5.00 budget:"
call buy_number '{"country":"US"}'

echo
echo "stopping"
stop "$APP_PID"
APP_PID=
stop "$SANDBOX_PID"
SANDBOX_PID=
echo "done"
