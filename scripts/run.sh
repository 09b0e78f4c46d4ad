#!/usr/bin/env bash
# Runs tellwyn-app in the foreground so it can be tried without an account: installs the packages
# that are missing (scripts/setup.sh run), builds the app, tellwyn-call and tellwyn-sandbox in
# Release into build-run, starts the sandbox (a local stand-in broker) on a free loopback port and
# the app against it, with a home directory and an identity of its own under one state folder, and
# prints the tellwyn-call line that talks to it. Ctrl-C stops both; nothing is left running.
#
#   scripts/run.sh [--broker URL | --broker managed] [--state DIR]
#
#   --broker URL      use the broker at URL (its base URL, such as https://host/io.karvo.tellwyn)
#                     instead of the sandbox; TELLWYN_BACKEND_URL=URL in the environment does the same
#   --broker managed  use the managed broker built into the app (needs an account)
#   --state DIR       keep the home directory, identity, logs and the sandbox's accounts
#                     (sandbox-state.json) in DIR, and keep DIR afterwards; by default they go to
#                     a temporary folder that is removed at the end
#
# BUILD_DIR picks the build folder (default build-run, shared with scripts/demo.sh). PREBUILT=DIR
# runs the programs already built in DIR as they are: no setup, no configuring, no building. The
# build runs CMAKE_BUILD_PARALLEL_LEVEL jobs at once, or one per core when that is unset.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*"; }
die() {
  echo "run.sh: $*" >&2
  exit 1
}
help() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
usage() {
  help >&2
  exit 2
}

broker=${TELLWYN_BACKEND_URL:-}
state=
while [[ $# -gt 0 ]]; do
  case $1 in
    --broker | -broker)
      [[ $# -ge 2 && -n $2 ]] || usage
      broker=$2
      shift 2
      ;;
    --broker=* | -broker=*)
      broker=${1#*=}
      shift
      ;;
    --state | -state)
      [[ $# -ge 2 && -n $2 ]] || usage
      state=$2
      shift 2
      ;;
    --state=* | -state=*)
      state=${1#*=}
      shift
      ;;
    -h | -help | --help)
      help
      exit 0
      ;;
    *)
      echo "run.sh: unexpected argument '$1'" >&2
      usage
      ;;
  esac
done

source scripts/programs.sh
build_programs
build=$programs
[[ -d $build ]] || die "no build folder $build"
build=$(cd "$build" && pwd)
app=$build/cmd/tellwyn-app/tellwyn-app
call=$build/tools/tellwyn-call/tellwyn-call
sandbox=$build/tools/tellwyn-sandbox/tellwyn-sandbox
manifest=$build/share/tellwyn-app/manifest.json
for f in "$app" "$call" "$manifest"; do
  [[ -f $f ]] || die "$f is missing; build the folder first"
done
if [[ -z $broker && ! -x $sandbox ]]; then
  die "$sandbox is missing (built with TELLWYN_BUILD_SANDBOX=OFF?); use --broker"
fi

keep_state=0
if [[ -n $state ]]; then
  keep_state=1
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
else
  state=$(mktemp -d "${TMPDIR:-/tmp}/tellwyn-run.XXXXXX")
fi
sock=$state/app.sock
app_pid=
sandbox_pid=

# stop ends one process we started, politely first.
# shellcheck disable=SC2317  # reached through the EXIT trap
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

# shellcheck disable=SC2317
cleanup() {
  trap '' INT TERM HUP
  stop "$app_pid"
  stop "$sandbox_pid"
  if ((keep_state)); then
    say "stopped; the state stays in $state"
  else
    rm -rf "$state"
    say "stopped"
  fi
}
trap cleanup EXIT
# Ctrl-C, kill or a closed terminal is the ordinary way to stop: clean up and report success.
trap 'exit 0' INT TERM HUP

# A second run on the same state folder would take the first one's socket away from it. The lock
# is held by this shell and by the programs it starts.
exec 9>"$state/.run.lock"
flock -n 9 || {
  keep_state=1
  die "another scripts/run.sh uses $state"
}

# wait_until runs a test until it holds, while the process PID lives, for up to 10 seconds.
wait_until() {
  local pid=$1 what=$2
  shift 2
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || die "$what stopped before it was ready"
    sleep 0.1
  done
  die "$what was not ready after 10 seconds"
}

if [[ -z $broker ]]; then
  # A kept state keeps the sandbox's accounts too: the app's record of the numbers it bought
  # and the broker's must agree after a restart.
  sandbox_args=(-listen 127.0.0.1:0)
  ((keep_state)) && sandbox_args+=(-state "$state/sandbox-state.json")
  "$sandbox" "${sandbox_args[@]}" 2>"$state/sandbox.log" &
  sandbox_pid=$!
  wait_until "$sandbox_pid" tellwyn-sandbox grep -q "listening on" "$state/sandbox.log"
  origin=$(sed -n 's/^tellwyn-sandbox: listening on \(http[^ ]*\).*/\1/p' "$state/sandbox.log")
  backend=$origin/io.karvo.tellwyn
  where="tellwyn-sandbox at $backend (a local stand-in; its accounts live in memory)"
  ((keep_state)) && where="tellwyn-sandbox at $backend (a local stand-in; its accounts are kept in $state/sandbox-state.json)"
elif [[ $broker == managed ]]; then
  backend=
  where="the managed broker built into the app"
else
  backend=$broker
  where=$broker
fi

mkdir -p "$state/home" "$state/app"
cp "$manifest" "$state/app/manifest.json"
version=$(sed -n 's/.*"app_version": *"\([^"]*\)".*/\1/p' "$manifest")
rm -f "$sock"
# The manifest's folder has no config.json, so the broker is TELLWYN_BACKEND_URL's or the built-in.
app_env=(HOME="$state/home")
[[ -z $backend ]] || app_env+=(TELLWYN_BACKEND_URL="$backend")
env -u TELLWYN_BACKEND_URL -u APP "${app_env[@]}" \
  "$app" -socket "$sock" -identity "$state/identity.json" -manifest "$state/app/manifest.json" &
app_pid=$!
wait_until "$app_pid" tellwyn-app test -S "$sock"

if ((keep_state)); then
  kept="kept"
else
  kept="removed when it stops"
fi
say "tellwyn-app $version is listening on $sock"
say "broker: $where"
say "home directory, identity and sandbox log: $state ($kept)"
echo
echo "Talk to it from another terminal (\"help\" lists every method, scripts/demo.sh shows a session):"
echo
printf '  %q -socket %q help\n' "$call" "$sock"
if [[ -n $sandbox_pid ]]; then
  echo
  echo "and play the other side (inbound texts and calls, faults, the clock; \"magic\" lists the inputs):"
  echo
  printf '  %q admin -url %q state\n' "$sandbox" "$backend"
fi
echo
echo "Ctrl-C stops it."

# Runs until a signal ends this script (see the traps) or one of the programs stops by itself.
status=0
ended=
wait -n -p ended $app_pid $sandbox_pid || status=$?
if [[ $ended == "$app_pid" ]]; then
  app_pid=
  die "tellwyn-app stopped by itself (status $status)"
fi
sandbox_pid=
die "tellwyn-sandbox stopped by itself (status $status); its log: $(cat "$state/sandbox.log")"
