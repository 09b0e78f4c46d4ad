#!/usr/bin/env bash
# Fuzzes one target for a while.
#
#   scripts/fuzz.sh [--install] [TARGET [SECONDS]]
#
# TARGET is one of fuzz/*_fuzz.cpp without the suffix (frame, envelope, json, methods, key;
# default json); SECONDS defaults to 300. With AFL++ on the machine (--install gets Debian's afl++
# package when it is missing) the targets are built instrumented, with ASan, in
# build-fuzz-afl and afl-fuzz runs the target from its seed corpus; findings land in
# build-fuzz-afl/afl-out/TARGET/default/crashes. Without AFL++ the sanitized mutation driver of
# the ordinary build runs instead, with a seed taken from the clock, until SECONDS have passed.
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
if [[ ${1:-} == --install ]]; then
  install=1
  shift
fi
target=${1:-json}
secs=${2:-300}
if [[ ! -f fuzz/${target}_fuzz.cpp ]]; then
  echo "fuzz.sh: no target '$target'; have: $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz.cpp//' | xargs)" >&2
  exit 2
fi

if ! command -v afl-fuzz >/dev/null && ((install)); then
  sudo=""
  ((EUID == 0)) || sudo=sudo
  $sudo apt-get update
  $sudo apt-get install -y afl++
fi

# afl-g++-fast (the GCC plugin) refuses a compiler build other than the one it was made for, as
# Debian's may; then afl-g++ (instrumenting through the assembler) serves.
aflcxx=""
probe=$(mktemp -d)
echo 'int main() { return 0; }' >"$probe/p.cpp"
for c in afl-g++-fast afl-g++; do
  if command -v "$c" >/dev/null && "$c" -std=c++23 "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    aflcxx=$c
    break
  fi
done
rm -rf "$probe"

if [[ -z $aflcxx ]]; then
  echo "fuzz.sh: no working AFL++ compiler (run with --install to get it); using the mutation driver" >&2
  build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target "fuzz_$target" -j 2
  mkdir -p "$build/fuzz/findings"
  cd "$build/fuzz/findings"
  exec "../fuzz_$target" -runs=18446744073709551615 -seed="$(date +%s)" \
    -max_total_time="$secs" "$OLDPWD/fuzz/corpus/$target"
fi

build=${BUILD_DIR:-build-fuzz-afl}
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$(command -v "$aflcxx")" -DCMAKE_CXX_FLAGS=-Wno-restrict \
  -DTELLWYN_FUZZ_AFL=ON >/dev/null
cmake --build "$build" --target "fuzz_$target" -j 2
unset AFL_USE_ASAN AFL_USE_UBSAN

# afl-fuzz refuses empty seed files.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
find "fuzz/corpus/$target" -type f -size +0 -exec cp {} "$seeds/" \;
[[ -n $(ls "$seeds") ]] || printf '{}' >"$seeds/empty_object"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
[[ -t 1 ]] || export AFL_NO_UI=1
mkdir -p "$build/afl-out"
afl-fuzz -m none -t 2000 -V "$secs" -i "$seeds" -o "$build/afl-out/$target" -- "$build/fuzz/fuzz_$target"
echo "fuzz.sh: findings, if any, in $build/afl-out/$target/default/crashes"
