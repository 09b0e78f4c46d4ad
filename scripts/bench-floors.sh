#!/usr/bin/env bash
# The app against its physical floors, measured in one run on this machine, written to
# BENCHMARKS.md as ratios:
#   - tellwyn.help through the app vs. tellwyn-bare, a server that answers every frame with the
#     app's own help reply captured once (thread-per-connection and epoll variants; the faster is
#     the floor), at 1 and 16 connections;
#   - tellwyn.usage (a signed GET /v1/usage) through the app vs. the same request signed by the
#     app's signer and sent straight from libcurl (one easy handle per thread, HTTP/2, keep-alive)
#     to the same TLS + HTTP/2 broker (nghttpd serving a static file), plus the bare round trip of
#     the usage reply;
#   - per request: CPU (utime+stime), voluntary context switches, system calls (perf, or strace);
#   - the app's private anonymous memory idle, with 1,000 idle connections, after 10,000 and
#     100,000 requests.
#
#   scripts/bench-floors.sh                  # REPEAT=3 N=10000 by default, a few minutes
#   LABEL="epoll app" scripts/bench-floors.sh
#
# Settings (environment): REPEAT runs per figure (medians are kept), N measured requests per run,
# NSYS requests per system-call count, SYSCALLS=perf|strace, BROKER_WORKERS nghttpd threads,
# BUILD_DIR (default build-release), OUT (default BENCHMARKS.md), LABEL (the section title; by
# default the app's commit). Needs nghttpd, openssl, perf or strace, python3 (scripts/setup.sh,
# group bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build-release}
repeat=${REPEAT:-3}
n=${N:-10000}
nsys=${NSYS:-2000}
syscalls=${SYSCALLS:-perf}
brokerWorkers=${BROKER_WORKERS:-1}
out=${OUT:-BENCHMARKS.md}
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src cmd 2>/dev/null || commit="$commit+changes"
label=${LABEL:-"app at commit $commit"}

for tool in nghttpd openssl python3; do
  command -v "$tool" >/dev/null || { echo "bench-floors: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
if [[ $syscalls == perf ]] && ! perf stat -e raw_syscalls:sys_enter -x, -- true >/dev/null 2>&1; then
  echo "bench-floors: perf cannot count raw_syscalls:sys_enter here; using strace" >&2
  syscalls=strace
fi
command -v "$syscalls" >/dev/null || { echo "bench-floors: $syscalls is missing" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tellwyn-app tellwyn-load tellwyn-bare -j 2 >/dev/null
app="$root/$build/cmd/tellwyn-app/tellwyn-app"
load="$root/$build/bench/tellwyn-load"
bare="$root/$build/bench/tellwyn-bare"

# 1,000 idle connections need more descriptors than the usual soft limit, in the app and here.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 4096 2>/dev/null || true

tmp=$(mktemp -d /tmp/bench-floors.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

waitFor() {  # test command..., gives up after 10 s
  for _ in $(seq 200); do "$@" 2>/dev/null && return 0; sleep 0.05; done
  echo "bench-floors: gave up waiting for: $*" >&2
  return 1
}

loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)

# The broker: a throwaway CA and server certificate, nghttpd serving v1/usage over TLS + HTTP/2.
mkdir -p "$tmp/htdocs/v1" "$tmp/home"
(
  cd "$tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=bench-floors-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile ext.cnf
) >/dev/null 2>&1
usageBody='{"messages":120,"calls":4,"minutes":37,"spend_cents":1520,"currency":"EUR"}'
printf '%s' "$usageBody" >"$tmp/htdocs/v1/usage"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nghttpd -a 127.0.0.1 -n "$brokerWorkers" -d "$tmp/htdocs" "$port" "$tmp/server.key" \
  "$tmp/server.pem" >"$tmp/nghttpd.log" 2>&1 &
pids+=($!)
waitFor bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
backend="https://127.0.0.1:$port"
export SSL_CERT_FILE="$tmp/ca.pem"

startApp() {  # socket; prints the pid
  env -i HOME="$tmp/home" PATH=/usr/bin:/bin TELLWYN_BACKEND_URL="$backend" \
    SSL_CERT_FILE="$SSL_CERT_FILE" "$app" -socket "$1" -identity "$tmp/identity" \
    2>>"$tmp/app.stderr" >/dev/null &
  echo $!
}
appPid=$(startApp "$tmp/app.sock")
pids+=("$appPid")
waitFor test -S "$tmp/app.sock"

# The floors' replies are the app's own, byte for byte.
"$load" -socket "$tmp/app.sock" -method tellwyn.help -out "$tmp/help.reply" capture
"$load" -socket "$tmp/app.sock" -method tellwyn.usage -out "$tmp/usage.reply" capture
for r in help usage; do
  for m in threads epoll; do
    "$bare" -socket "$tmp/bare-$r-$m.sock" -reply "$tmp/$r.reply" -mode "$m" &
    pids+=($!)
    waitFor test -S "$tmp/bare-$r-$m.sock"
  done
done

rows="$tmp/rows"
echo "machine: $(nproc) CPUs shared by the load generator, the broker and the app;" \
  "load average before: $loadBefore"
echo "app: $label; $n requests per run, $repeat runs each, medians kept"
echo
"$load" header
run() {  # label, tellwyn-load options...
  local l=$1
  shift
  "$load" -row "$l" "$@" | tee -a "$rows" || true
}
direct=(-direct true -backend "$backend" -path /v1/usage -identity "$tmp/direct-identity"
  -expect "$usageBody")
for ((i = 1; i <= repeat; i++)); do
  echo "repeat $i" >>"$rows"  # pairs each app row with the floor rows of the same run
  for c in 1 16; do
    run "help-app-c$c" -socket "$tmp/app.sock" -method tellwyn.help -c "$c" -n "$n"
    for m in threads epoll; do
      run "help-bare-$m-c$c" -socket "$tmp/bare-help-$m.sock" -any-id true -c "$c" -n "$n"
      run "usage-bare-$m-c$c" -socket "$tmp/bare-usage-$m.sock" -any-id true -c "$c" -n "$n"
    done
    run "usage-app-c$c" -socket "$tmp/app.sock" -method tellwyn.usage -c "$c" -n "$n"
    run "usage-direct-c$c" "${direct[@]}" -c "$c" -n "$n"
  done
done

# System calls: separate runs, since an attached counter slows the process it counts.
for ((i = 1; i <= repeat; i++)); do
  echo "repeat $i" >>"$rows"
  for c in 1 16; do
    run "sys-help-app-c$c" -socket "$tmp/app.sock" -method tellwyn.help -c "$c" -n "$nsys" \
      -syscalls "$syscalls"
    run "sys-help-bare-c$c" -socket "$tmp/bare-help-threads.sock" -any-id true -c "$c" \
      -n "$nsys" -syscalls "$syscalls"
    run "sys-usage-app-c$c" -socket "$tmp/app.sock" -method tellwyn.usage -c "$c" -n "$nsys" \
      -syscalls "$syscalls"
    run "sys-usage-direct-c$c" "${direct[@]}" -c "$c" -n "$nsys" -syscalls "$syscalls"
  done
done

# Memory: a fresh app, idle; with 1,000 idle connections; after 10,000 and 100,000 requests
# (half tellwyn.help, half tellwyn.usage, 16 connections, no warm-up so the counts are exact).
anon() { awk '/^Anonymous:/ {print $2}' "/proc/$1/smaps_rollup"; }
memPid=$(startApp "$tmp/mem.sock")
pids+=("$memPid")
waitFor test -S "$tmp/mem.sock"
sleep 1
memIdle=$(anon "$memPid")
memHeld=$("$load" -socket "$tmp/mem.sock" -c 1000 hold)
sleep 1
memAfterHold=$(anon "$memPid")
requests() {  # count
  local half=$(($1 / 2))
  "$load" -socket "$tmp/mem.sock" -method tellwyn.help -c 16 -n "$half" -warmup 0 -row mem >/dev/null || true
  "$load" -socket "$tmp/mem.sock" -method tellwyn.usage -c 16 -n "$half" -warmup 0 -row mem >/dev/null || true
}
requests 10000
mem10k=$(anon "$memPid")
requests 90000
mem100k=$(anon "$memPid")
echo
echo "app private anonymous memory (KiB): idle $memIdle, 1,000 idle connections $memHeld," \
  "after they closed $memAfterHold, after 10,000 requests $mem10k, after 100,000 $mem100k"
echo "mem $memIdle $memHeld $memAfterHold $mem10k $mem100k" >>"$rows"

loadAfter=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$rows" "$out" "$label" "$(nproc)" "$loadBefore" "$loadAfter" "$repeat" "$n" "$nsys" \
  "$syscalls" "$brokerWorkers" "$(date -u '+%Y-%m-%d %H:%M UTC')" <<'PY'
import statistics, sys

(rowsPath, outPath, label, cores, loadBefore, loadAfter, repeat, n, nsys, syscalls,
 brokerWorkers, date) = sys.argv[1:]
runs, errors, mem = {}, {}, None  # runs: label -> {repeat: figures}
repeatNo = 0
for line in open(rowsPath):
    f = line.split()
    if f and f[0] == "mem":
        mem = [int(x) for x in f[1:]]
        continue
    if f and f[0] == "repeat":
        repeatNo = int(f[1])
        continue
    if len(f) < 16 or not f[1].isdigit():
        continue
    num = lambda s: None if s == "-" else float(s)
    # CPU: the app's (or bare server's) run time from schedstat, else the direct client threads';
    # both in ns, unlike the clock-tick utime+stime of column 13.
    cpu = num(f[10]) if f[10] != "-" else num(f[11])
    runs.setdefault(f[0], {})[repeatNo] = {"rps": num(f[5]), "p50": num(f[6]), "p99": num(f[8]),
                                           "cpu": cpu, "vcsw": num(f[14]), "sys": num(f[15])}
    if int(f[4]) > 0:
        errors[f[0]] = errors.get(f[0], 0) + int(f[4])

def med(l, key):
    vals = [r[key] for r in runs.get(l, {}).values() if r[key] is not None]
    return statistics.median(vals) if vals else None

def bare(kind, c):
    # The floor is the faster of the two bare servers at this connection count.
    best = max(("threads", "epoll"), key=lambda m: med(f"{kind}-bare-{m}-c{c}", "rps") or 0)
    return f"{kind}-bare-{best}-c{c}", best

rows = []  # measure, app, floor, ratio, target, met
def fmt(v, unit):
    if v is None:
        return "-"
    if unit == "req/s":
        return f"{v:,.0f} req/s"
    if unit == "KiB":
        return f"{v:,.0f} KiB"
    return f"{v:.1f} {unit}" if unit == "µs" else f"{v:.2f}"

def paired(a, key, *floorLabels):
    # The ratio of each run's app figure to the same run's floor (the sum of floorLabels), then
    # the median of those: the machine's speed drifts between runs by more than the targets, and
    # within one run both sides see the same machine.
    rs = []
    for i, r in runs.get(a, {}).items():
        fs = [runs.get(l, {}).get(i, {}).get(key) for l in floorLabels]
        if r[key] is not None and all(fs):
            rs.append(r[key] / sum(fs))
    return statistics.median(rs) if rs else None

def ratio(measure, a, floorLabels, key, unit, target=None):
    # A row of the app (label a) against the sum of floorLabels: medians in the app and floor
    # columns, the paired ratio; target is (op, limit) or None.
    av = med(a, key)
    fvs = [med(l, key) for l in floorLabels]
    fv = sum(fvs) if None not in fvs else None
    floorText = fmt(fv, unit)
    if len(floorLabels) == 2 and fv is not None:  # the direct client plus the bare round trip
        floorText = f"{fv:.1f} µs ({fvs[0]:.1f} direct + {fvs[1]:.1f} bare)"
    r = paired(a, key, *floorLabels)
    met = "-"
    if r is not None and target:
        op, limit = target
        met = "yes" if (r <= limit if op == "<=" else r >= limit) else "no"
    rows.append((measure, fmt(av, unit), floorText, "-" if r is None else f"{r:.2f}x",
                 f"{target[0]} {target[1]}x" if target else "-", met))

floors = []
for c in (1, 16):
    hb, hm = bare("help", c)
    ub, um = bare("usage", c)
    floors.append(f"c{c}: help {hm}, usage {um}")
    a = f"help-app-c{c}"
    ratio(f"tellwyn.help c{c} p50", a, [hb], "p50", "µs", ("<=", 1.15))
    ratio(f"tellwyn.help c{c} p99", a, [hb], "p99", "µs")
    ratio(f"tellwyn.help c{c} throughput", a, [hb], "rps", "req/s",
          (">=", 0.9) if c == 16 else None)
    a, d = f"usage-app-c{c}", f"usage-direct-c{c}"
    ratio(f"tellwyn.usage c{c} p50", a, [d, ub], "p50", "µs", ("<=", 1.10))
    ratio(f"tellwyn.usage c{c} p99", a, [d, ub], "p99", "µs")
    ratio(f"tellwyn.usage c{c} throughput vs direct", a, [d], "rps", "req/s",
          (">=", 0.85) if c == 16 else None)

for c in (1, 16):
    for kind, floorLabel, floorName in (("help", bare("help", c)[0], "bare"),
                                        ("usage", f"usage-direct-c{c}", "direct")):
        a = f"{kind}-app-c{c}"
        ratio(f"{kind} c{c} CPU µs/request (vs {floorName})", a, [floorLabel], "cpu", "µs")
        if kind == "usage":
            sa, sf = med(f"sys-usage-app-c{c}", "sys"), med(f"sys-usage-direct-c{c}", "sys")
            met = "-" if sa is None or sf is None else ("yes" if sa <= sf + 4 else "no")
            rows.append((f"usage c{c} syscalls/request (vs direct)", fmt(sa, ""), fmt(sf, ""),
                         "-" if sa is None or sf is None else f"{sa - sf:+.2f}", "<= direct + 4", met))
        else:
            ratio(f"help c{c} syscalls/request (vs bare)", f"sys-help-app-c{c}",
                  [f"sys-help-bare-c{c}"], "sys", "")
        va = med(a, "vcsw")
        rows.append((f"{kind} c{c} voluntary switches/request (vs {floorName})", fmt(va, ""),
                     fmt(med(floorLabel, "vcsw"), ""), "-", "<= 2",
                     "-" if va is None else ("yes" if va <= 2 else "no")))

if mem:
    idle, held, afterHold, m10k, m100k = mem
    mb = lambda k: k / 1024
    rows.append(("private memory idle", f"{idle:,} KiB", "-", "-", "<= 2 MB",
                 "yes" if idle <= 2048 else "no"))
    rows.append(("private memory, 1,000 idle connections", f"{held:,} KiB",
                 f"+{held - idle:,} KiB over idle", "-", "+ <= 4 MB",
                 "yes" if held - idle <= 4096 else "no"))
    rows.append(("private memory after 10,000 / 100,000 requests", f"{m10k:,} / {m100k:,} KiB",
                 f"{m100k - m10k:+,} KiB", "-", "no growth (<= 64 KiB)",
                 "yes" if m100k - m10k <= 64 else "no"))

widths = [max(len(r[i]) for r in rows + [("measure", "app", "floor", "ratio", "target", "met")])
          for i in range(6)]
table = ["| " + " | ".join(h.ljust(widths[i]) for i, h in
                           enumerate(("measure", "app", "floor", "ratio", "target", "met"))) + " |",
         "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
for r in rows:
    table.append("| " + " | ".join(v.ljust(widths[i]) for i, v in enumerate(r)) + " |")

section = [f"## {label}", "",
           f"{date}; {cores} CPU cores shared by the app, the load generator and the broker; "
           f"load average {loadBefore} before, {loadAfter} after. {n} requests per run, "
           f"{nsys} per system-call count ({syscalls}), medians of {repeat} runs (ratios: the median "
           f"of each run's own ratio). Bare floor "
           f"chosen by throughput: {'; '.join(floors)}. Broker: nghttpd, {brokerWorkers} "
           f"worker(s)."]
if errors:
    section.append("")
    section.append("Runs with errors (their figures are suspect): " +
                   ", ".join(f"{k} ({v})" for k, v in sorted(errors.items())))
section += [""] + table + [""]

intro = """# Benchmarks: the app against its floors

`scripts/bench-floors.sh` measures the app, built in Release, against what the machine itself
costs for the same work, in the same run, and writes one section per label below (newest first;
a section of the same label is replaced). Everything runs on one machine: the load generator
(`tellwyn-load`), the app, the bare servers and the broker share its cores, so a busy machine
shows in the absolute figures; compare ratios, and only within one section.

- **tellwyn.help**: the app vs. `tellwyn-bare`, which answers every request frame with the app's
  own help reply captured once (about 44 KB, verbatim), as a thread-per-connection blocking server
  and as one epoll loop per core; the faster of the two at each connection count is the floor.
- **tellwyn.usage** (a signed GET /v1/usage): the app vs. a direct libcurl client (one easy handle
  per thread, kept alive, HTTP/2 checked with CURLINFO_HTTP_VERSION) that signs the same request
  with the app's own signer and sends the app's headers to the same broker, nghttpd over TLS +
  HTTP/2 with a throwaway CA; the latency floor is that direct figure plus the bare round trip of
  the app's usage reply.
- **Per request**: CPU is the time on a CPU of the app's (or bare server's) threads from
  /proc/PID/task/*/schedstat, and of the direct client's threads from their CPU clocks: the same
  quantity as utime+stime, without its 10 ms tick rounding (tellwyn-load prints the tick-based
  utime+stime too, as "cpu us"); voluntary
  context switches are summed over /proc/PID/task/*/status (getrusage for the direct client, whose
  threads have ended when it is read); system calls are counted in separate, shorter runs with
  `perf stat -e raw_syscalls:sys_enter -p PID` (or `strace -c -f -p PID`), the syscall floor for
  help being the thread-per-connection bare server.
- **Memory**: the "Anonymous:" line of /proc/PID/smaps_rollup of a freshly started app: idle, with
  1,000 idle connections held open, then after 10,000 and after 100,000 requests (half help, half
  usage, 16 connections).

Each latency is one request's round trip as the client sees it; every connection sends its next
request only when its answer has arrived. "c16" is 16 connections (or 16 direct client threads).

The app and floor columns are medians over the runs. Each ratio is the median of the runs' own
ratios, the app against the floor measured in the same run seconds later: this machine's speed
drifts between runs by more than the targets. Sections older than "app at commit 6097693"
divided the two medians instead.
"""

old = ""
try:
    old = open(outPath).read()
except FileNotFoundError:
    pass
sections, cur = [], None
for line in old.splitlines():
    if line.startswith("## "):
        cur = [line]
        sections.append(cur)
    elif cur is not None:
        cur.append(line)
kept = ["\n".join(s).rstrip() + "\n" for s in sections if s[0] != f"## {label}"]
with open(outPath, "w") as f:
    f.write(intro + "\n" + "\n".join(section) + ("\n" + "\n".join(kept) if kept else ""))

print()
print("\n".join(section))
print(f"written to {outPath}")
PY
