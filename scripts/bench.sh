#!/usr/bin/env bash
# Builds the micro-benchmarks in Release and runs them: Google Benchmark's table, then the help
# document's passes as multiples of a plain memcpy of the same bytes (CPU time), which stays
# comparable across machines where the absolute figures do not.
#
#   scripts/bench.sh [Google Benchmark flags, e.g. --benchmark_filter=Help]
#   scripts/bench.sh --mcp [bench/mcp_overhead.py options, e.g. -n 5000]
#
# --mcp instead measures the MCP server against the sandbox: a tools/call through `tellwyn-call
# mcp` against the same call through `tellwyn-call -batch` (p50, p90, p99 and the p50 difference,
# target 100 us), and the idle server's private memory (target 2 MB).
#
# BUILD_DIR picks the build directory (default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [[ ${1:-} == --mcp ]]; then
  shift
  cmake --build "$build" --target tellwyn-app tellwyn-call tellwyn-sandbox -j 2
  exec python3 bench/mcp_overhead.py --build "$build" "$@"
fi
if ! grep -q '^benchmark_DIR:PATH=/' "$build/CMakeCache.txt"; then
  echo "bench.sh: Google Benchmark not found; install libbenchmark-dev" >&2
  exit 1
fi
cmake --build "$build" --target tellwyn-bench -j 2

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/tellwyn-bench" --benchmark_out="$out" --benchmark_out_format=json "$@"

python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
base = runs.get("BM_HelpDocMemcpy")
if not base:
    sys.exit(0)
print("\nhelp document, CPU time per pass as a multiple of memcpy of the same bytes:")
for name, what in [("BM_HelpDocValidate", "validate"),
                   ("BM_HelpDocCompact", "compact"),
                   ("BM_HelpAnswer", "whole tellwyn.help answer (dispatch + encode)"),
                   ("BM_FrameRoundTripHelpReply", "help reply frame over a socket pair")]:
    if name in runs:
        ratio = runs[name]["cpu_time"] / base["cpu_time"]
        print(f"  {what:48s} {ratio:8.1f}x")
PY
