#!/usr/bin/env bash
# Drives scripts/run.sh the way a person does: start it, paste the tellwyn-call line it prints,
# stop it with Ctrl-C (SIGINT to its whole process group) or kill, and check that nothing it
# started is left running and that nothing landed outside its state folder.
#
#   run_test.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR must hold the built app, tellwyn-call and tellwyn-sandbox; run.sh uses them as they are.
set -euo pipefail

src=$1
export PREBUILT=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/run-test.XXXXXX")
# A home of its own shows whether anything escapes run.sh's state folder into the user's home.
export HOME=$work/home
mkdir -p "$HOME"
unset TELLWYN_BACKEND_URL APP
version=$(sed -n 's/.*"app_version": *"\([^"]*\)".*/\1/p' "$PREBUILT/share/tellwyn-app/manifest.json")

run_pid=
finish() {
  # A failing case must not leave its processes behind either.
  [[ -z $run_pid ]] || kill -KILL -- "-$run_pid" 2>/dev/null || kill -KILL "$run_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  echo "--- run.sh stdout:" >&2
  cat "$work/out" >&2 || true
  echo "--- run.sh stderr:" >&2
  cat "$work/err" >&2 || true
  exit 1
}

# launch runs scripts/run.sh with ARGS in the background, in a session of its own, with SIGINT at
# its default as in a terminal (a shell's background job would ignore it).
launch() {
  # Emptied here, not by the child's redirection, which may come after the caller's first look.
  : >"$work/out"
  : >"$work/err"
  perl -MPOSIX -e 'POSIX::setsid(); $SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' \
    bash "$src/scripts/run.sh" "$@" >>"$work/out" 2>>"$work/err" &
  run_pid=$!
}

# start launches run.sh and waits for the tellwyn-call line it prints.
start() {
  launch "$@"
  for _ in $(seq 200); do
    call_line=$(grep -E '^  .* -socket .* help$' "$work/out" || true)
    [[ -z $call_line ]] || return 0
    kill -0 "$run_pid" 2>/dev/null || fail "run.sh ended before it printed the tellwyn-call line"
    sleep 0.05
  done
  fail "no tellwyn-call line after 10 seconds"
}

# call runs the printed tellwyn-call line with METHOD [PAYLOAD] in place of its "help".
call() {
  eval "${call_line% help} $(printf '%q ' "$@")"
}

running() { pgrep -s "$run_pid" || true; }

# ended waits for run.sh to exit and checks its status and that its session is empty.
ended() {
  local want=$1 status=0
  for _ in $(seq 200); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$run_pid" || status=$?
  [[ $status == "$want" ]] || fail "run.sh exit status $status, want $want"
  local left
  left=$(running)
  [[ -z $left ]] || fail "still running after run.sh ended: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
  run_pid=
}

expect_in() {  # expect_in TEXT NEEDLE WHAT
  [[ $1 == *"$2"* ]] || fail "$3: want '$2' in: ${1:0:400}"
}

state_of() { sed -n 's/^run.sh: home directory, identity and sandbox log: \(.*\) (.*)$/\1/p' "$work/out"; }

# --- The default: the sandbox, a throwaway state folder, Ctrl-C.
case_name="sandbox, Ctrl-C"
start
state=$(state_of)
[[ -d $state ]] || fail "state folder '$state' does not exist"
help=$(call help)
expect_in "$help" "\"version\": \"$version\"" "help"
origin=$(sed -n 's/^tellwyn-sandbox: listening on //p' "$state/sandbox.log")
expect_in "$help" "\"backend\": \"$origin/io.karvo.tellwyn\"" "help"
# The printed admin line works as pasted, broker URL and all.
admin_line=$(grep -E '^  .* admin -url .* state$' "$work/out" || true)
[[ -n $admin_line ]] || fail "no admin line printed"
expect_in "$(eval "${admin_line% state} health")" '{"ok":true}' "the printed admin line"
call buy_number '{"country":"US","areaCode":"415"}' >/dev/null || fail "buy_number failed"
expect_in "$(call mynumber)" "+1415" "mynumber after a purchase"
[[ -s $state/home/.karvo/.tellwyn ]] || fail "the purchase is not in the state folder's home"
[[ -s $state/identity.json ]] || fail "no identity in the state folder"
kill -INT -- "-$run_pid"
ended 0
[[ ! -e $state ]] || fail "the throwaway state folder $state is still there"
[[ -z $(ls -A "$HOME") ]] || fail "run.sh wrote into the user's home: $(ls -A "$HOME")"

# --- A kept state folder, stopped by a kill of run.sh alone; a second run.sh on it is refused.
case_name="kept state, SIGTERM"
kept=$work/kept
start --state "$kept"
[[ $(state_of) == "$kept" ]] || fail "state is '$(state_of)', want $kept"
call usage >/dev/null || fail "usage failed"
status=0
timeout 20 bash "$src/scripts/run.sh" --state "$kept" >/dev/null 2>"$work/second" || status=$?
[[ $status == 1 ]] || fail "a second run.sh on the same state: status $status, want 1"
expect_in "$(cat "$work/second")" "another scripts/run.sh uses $kept" "second run.sh"
call usage >/dev/null || fail "the first run stopped answering after the second was refused"
kill -TERM "$run_pid"
ended 0
[[ -s $kept/identity.json ]] || fail "the kept state lost its identity"
[[ ! -e $kept/app.sock ]] || fail "the socket is left behind"

# --- The kept state agrees with itself after a restart: the app's record of a bought number and
# the sandbox's accounts (which used to start empty again, with the budget back at $5.00).
case_name="kept state, restarted"
start --state "$kept"
call buy_number '{"country":"US"}' >/dev/null || fail "buy_number failed"
kill -INT -- "-$run_pid"
ended 0
start --state "$kept"
expect_in "$(call mynumber)" "num_000001" "mynumber after a restart"
expect_in "$(call list_numbers)" "num_000001" "list_numbers after a restart"
call get_number '{"number_id":"num_000001"}' >/dev/null || fail "get_number after a restart failed"
expect_in "$(call usage)" '"spent": "3.00"' "usage after a restart"
kill -INT -- "-$run_pid"
ended 0

# --- --broker: no sandbox; the app is pointed at the given broker (here one that is not there).
case_name="--broker URL"
start --broker http://127.0.0.1:9/io.karvo.tellwyn
pgrep -s "$run_pid" -f tellwyn-sandbox >/dev/null && fail "a sandbox runs although --broker was given"
expect_in "$(call help)" '"backend": "http://127.0.0.1:9/io.karvo.tellwyn"' "help"
status=0
call usage >/dev/null 2>&1 || status=$?
[[ $status == 1 ]] || fail "a cloud call to a broker that is not there: status $status, want 1"
kill -INT -- "-$run_pid"
ended 0

# --- A program that stops by itself ends run.sh with an error and takes the other one down.
case_name="sandbox dies"
start
pkill -KILL -s "$run_pid" -f tellwyn-sandbox
ended 1
expect_in "$(cat "$work/err")" "tellwyn-sandbox stopped by itself" "stderr"

# --- An app that cannot start (its socket path is too long): an error, and no sandbox left over.
case_name="app fails to start"
long=$work/$(printf 'd%.0s' $(seq 120))
launch --state "$long"
ended 1
expect_in "$(cat "$work/err")" "tellwyn-app stopped before it was ready" "stderr"

echo "run.sh: all cases passed"
