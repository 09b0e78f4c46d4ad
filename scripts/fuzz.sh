#!/usr/bin/env bash
# Fuzzes one target, coverage-guided, for a while.
#
#   scripts/fuzz.sh [--install] [--engine=auto|libfuzzer|afl|driver] [TARGET [SECONDS]]
#
# TARGET is one of fuzz/*_fuzz.cpp without the suffix (default json); SECONDS defaults to 300.
# Engines, in the order auto tries them:
#   libfuzzer  clang 16 or newer with libFuzzer (Debian: clang-16, libclang-rt-16-dev). Everything
#              is built with ASan+UBSan and coverage feedback in build-fuzz-libfuzzer; findings
#              land in build-fuzz-libfuzzer/findings/TARGET, the grown corpus in .../corpus/TARGET.
#   afl        AFL++ (Debian: afl++) through afl-g++-fast, else afl-g++, with ASan, in
#              build-fuzz-afl; findings in build-fuzz-afl/afl-out/TARGET/default/crashes.
#   driver     the sanitized replay-and-mutate driver of the ordinary build (no coverage
#              feedback), with a seed taken from the clock.
# --install gets the Debian packages of the chosen engine (auto: libFuzzer's) when they are missing.
# Older clang cannot build this code: libstdc++ 12 hides std::expected from clang before 16, and
# even clang 16 must be told that libstdc++'s concepts are there (-D__cpp_concepts=202002L).
set -euo pipefail
cd "$(dirname "$0")/.."

install=0
engine=auto
while [[ ${1:-} == --* ]]; do
  case $1 in
    --install) install=1 ;;
    --engine=*) engine=${1#--engine=} ;;
    *)
      echo "fuzz.sh: unknown option $1" >&2
      exit 2
      ;;
  esac
  shift
done
target=${1:-json}
secs=${2:-300}
if [[ ! -f fuzz/${target}_fuzz.cpp ]]; then
  echo "fuzz.sh: no target '$target'; have: $(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz.cpp//' | xargs)" >&2
  exit 2
fi

apt_install() {
  local sudo=""
  ((EUID == 0)) || sudo=sudo
  $sudo apt-get update
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
}

# find_clang prints a clang++ of version 16 or newer that links libFuzzer, if there is one.
find_clang() {
  local probe c
  probe=$(mktemp -d)
  printf '#include <expected>\nextern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) {\n  std::expected<int, int> e = 1;\n  return *e - 1;\n}\n' >"$probe/p.cpp"
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$c" >/dev/null &&
      "$c" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined \
        -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
      rm -rf "$probe"
      command -v "$c"
      return 0
    fi
  done
  rm -rf "$probe"
  return 1
}

# find_aflcxx prints a working AFL++ compiler. afl-g++-fast (the GCC plugin) refuses a compiler
# build other than the one it was made for, as Debian's may; then afl-g++ (instrumenting through
# the assembler, without persistent mode) serves.
find_aflcxx() {
  local probe c
  probe=$(mktemp -d)
  echo 'int main() { return 0; }' >"$probe/p.cpp"
  for c in afl-g++-fast afl-g++; do
    if command -v "$c" >/dev/null && AFL_QUIET=1 "$c" -std=c++23 "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
      rm -rf "$probe"
      echo "$c"
      return 0
    fi
  done
  rm -rf "$probe"
  return 1
}

clangxx=""
aflcxx=""
case $engine in
  auto | libfuzzer)
    clangxx=$(find_clang) || true
    if [[ -z $clangxx ]] && ((install)); then
      apt_install clang-16 libclang-rt-16-dev
      clangxx=$(find_clang) || true
    fi
    if [[ -z $clangxx && $engine == libfuzzer ]]; then
      echo "fuzz.sh: no clang 16+ with libFuzzer (run with --install to get it)" >&2
      exit 1
    fi
    ;;
esac
if [[ -z $clangxx && ($engine == auto || $engine == afl) ]]; then
  aflcxx=$(find_aflcxx) || true
  if [[ -z $aflcxx ]] && ((install)) && [[ $engine == afl ]]; then
    apt_install afl++
    aflcxx=$(find_aflcxx) || true
  fi
  if [[ -z $aflcxx && $engine == afl ]]; then
    echo "fuzz.sh: no working AFL++ compiler (run with --install to get it)" >&2
    exit 1
  fi
fi

if [[ -n $clangxx ]]; then
  build=${BUILD_DIR:-build-fuzz-libfuzzer}
  clangc=${clangxx/clang++/clang}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined" \
    -DTELLWYN_FUZZ_LIBFUZZER=ON >/dev/null
  cmake --build "$build" --target "fuzz_$target" -j 2
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  # New inputs go to the first folder; the seeds are read, never written.
  exec "$build/fuzz/fuzz_$target" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$findings/" -max_len=4096 "$corpus" "fuzz/corpus/$target"
fi

if [[ -z $aflcxx ]]; then
  echo "fuzz.sh: no coverage-guided engine (run with --install to get one); using the mutation driver" >&2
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
  -DCMAKE_CXX_COMPILER="$(command -v "$aflcxx")" \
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
