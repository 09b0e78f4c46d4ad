#!/usr/bin/env bash
# End-to-end load on the real app, built in Release with the same settings as bench.sh:
# tellwyn.help at 1 and 8 connections; tellwyn.get_agent through the whole path (frame, route,
# signed request through libcurl, broker, answer) at 1, 8 and 32 connections; and the floor for
# the latter, the same in-process broker called straight from libcurl easy handles (keep-alive)
# on as many threads. Each run is repeated and the run with the median throughput is compared.
#
#   scripts/load.sh            # REPEAT=3 N=20000 by default
#
# BUILD_DIR picks the build directory (default build-release). The generator, the broker and the
# app all share this machine's CPUs, which the report says.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
repeat=${REPEAT:-3}
n=${N:-20000}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tellwyn-load -j 2 >/dev/null
load="$build/bench/tellwyn-load"

echo "machine: $(nproc) CPUs shared by the load generator, the in-process broker and the app;" \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "broker: in-process cpp-httplib HTTP/1.1 on 127.0.0.1, answers 200 {\"id\":\"a1\"};" \
  "app: started fresh per run; $n measured requests per run after 20 warm-up requests per connection"
echo
"$load" header

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
run() {  # label, tellwyn-load options...
  local label=$1
  shift
  for ((i = 1; i <= repeat; i++)); do
    "$load" -row "$label" -n "$n" "$@" | tee -a "$rows" || true
  done
}
run help-c1 -c 1
run help-c8 -c 8
for c in 1 8 32; do
  run "get_agent-c$c" -c "$c" -method tellwyn.get_agent
  run "direct-c$c" -c "$c" -direct true
done

python3 - "$rows" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 13 or not f[1].isdigit():
        continue
    runs.setdefault(f[0], []).append({"rps": float(f[5]), "p50": float(f[6]), "p99": float(f[8])})

def median(label):
    rs = sorted(runs.get(label, []), key=lambda r: r["rps"])
    return rs[len(rs) // 2] if rs else None

print("\nget_agent through the app against the same broker called straight from libcurl"
      " (run with the median throughput of each):")
print(f"  {'conns':>5} {'app req/s':>10} {'direct req/s':>12} {'app/direct':>10}"
      f" {'app p50 us':>10} {'direct p50 us':>13} {'app p99 us':>10} {'direct p99 us':>13}")
for c in (1, 8, 32):
    a, d = median(f"get_agent-c{c}"), median(f"direct-c{c}")
    if not a or not d:
        continue
    print(f"  {c:>5} {a['rps']:>10.0f} {d['rps']:>12.0f} {a['rps'] / d['rps']:>10.2f}"
          f" {a['p50']:>10.1f} {d['p50']:>13.1f} {a['p99']:>10.1f} {d['p99']:>13.1f}")
PY
