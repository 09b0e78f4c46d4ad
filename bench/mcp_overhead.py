#!/usr/bin/env python3
"""What `tellwyn-call mcp` costs over `tellwyn-call -batch`, and what it holds when idle.

Target: a tools/call through the MCP server adds at most 100 us p50 over the same call through
`tellwyn-call -batch` on one connection, against the sandbox; the server's private memory when idle
is at most 2 MB.

Starts tellwyn-sandbox and one tellwyn-app (socket and HOME in a temporary folder), then, in rounds,
takes turns call by call between the two paths (which goes first changes by round) so that machine
noise and any drift of the sandbox hit both alike:
  batch  one long-lived `tellwyn-call -batch -socket S`: write {"method":"usage"}, read the answer
  mcp    one long-lived `tellwyn-call mcp -socket S -connections 1`, initialized: write one
         tools/call of tellwyn_usage, read the answer
Each sample is one round trip as this script sees it (write, then read the whole answer line); the
script's own cost is the same on both paths, so the difference of the p50s is the server's.

Memory: a fresh MCP server, after initialize and one tools/list, left idle; /proc/PID/smaps_rollup
gives Rss, Pss and Private_Clean + Private_Dirty. Over the target (or with --breakdown) the private
pages are listed by mapping from /proc/PID/smaps.

Not a test: run it by hand or through `scripts/bench.sh --mcp`. Standard library only.

  bench/mcp_overhead.py [--build DIR] [-n N] [--warmup N] [--rounds N] [--breakdown]
"""

import argparse
import json
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_OVERHEAD_US = 100.0
TARGET_PRIVATE_KB = 2 * 1024


def fail(text):
    print(f"mcp_overhead.py: {text}", file=sys.stderr)
    sys.exit(1)


class Child:
    """A long-lived child that answers one line per line written, read from its raw descriptor."""

    def __init__(self, argv, env=None, stderr=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr, env=env, bufsize=0)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()
        self.buf = b""

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        while data:
            n = os.write(self.inp, data)
            data = data[n:]

    def line(self):
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                out, self.buf = self.buf[:nl], self.buf[nl + 1:]
                return out
            chunk = os.read(self.out, 1 << 16)
            if not chunk:
                fail(f"{os.path.basename(self.proc.args[0])} closed its output "
                     f"(status {self.proc.wait()})")
            self.buf += chunk

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for(what, proc, test, seconds=10):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if test():
            return
        if proc.poll() is not None:
            fail(f"{what} stopped before it was ready (status {proc.returncode})")
        time.sleep(0.02)
    fail(f"{what} was not ready after {seconds} seconds")


def percentile(sorted_values, p):
    # Nearest rank, as the load generator reports its percentiles.
    if not sorted_values:
        return float("nan")
    k = max(0, min(len(sorted_values) - 1, math.ceil(p / 100.0 * len(sorted_values)) - 1))
    return sorted_values[k]


class Batch:
    REQUEST = b'{"method":"usage"}\n'

    def __init__(self, call, sock, stderr):
        self.child = Child([call, "-batch", "-socket", sock], stderr=stderr)

    def once(self):
        t0 = time.perf_counter_ns()
        self.child.send(self.REQUEST)
        answer = self.child.line()
        t1 = time.perf_counter_ns()
        if b'"payload"' not in answer or b'"error"' in answer:
            fail(f"batch answer is not a reply: {answer[:300]!r}")
        return (t1 - t0) / 1000.0


class Mcp:
    def __init__(self, call, sock, stderr):
        self.child = Child([call, "mcp", "-socket", sock, "-connections", "1"], stderr=stderr)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "mcp_overhead.py", "version": "1"}})
        self.child.send(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.pid = self.child.proc.pid

    def request(self, method, params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": params}, separators=(",", ":"))
        self.child.send(line + "\n")
        answer = json.loads(self.child.line())
        if answer.get("id") != self.next_id or "result" not in answer:
            fail(f"{method} answered {json.dumps(answer)[:300]}")
        return answer["result"]

    def once(self):
        # The line is made before the clock starts, as the batch line is.
        self.next_id += 1
        line = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"tellwyn_usage"}}\n'
                % self.next_id).encode()
        t0 = time.perf_counter_ns()
        self.child.send(line)
        answer = self.child.line()
        t1 = time.perf_counter_ns()
        if b'"result"' not in answer or b'"isError":true' in answer:
            fail(f"tools/call answered {answer[:300]!r}")
        return (t1 - t0) / 1000.0


def cpu_and_switches(pid):
    """Nanoseconds on a CPU and voluntary context switches, summed over the process's threads."""
    cpu = switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu += int(f.read().split()[0])
            switches += read_kv(f"/proc/{pid}/task/{tid}/status").get("voluntary_ctxt_switches", 0)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu, switches


def read_kv(path):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1])
    return out


def smaps_breakdown(pid):
    """Private and resident KB per mapping name, from /proc/PID/smaps."""
    rows = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if not first.endswith(":") or "-" in first:
                # A mapping's header: address range, perms, offset, dev, inode, [path].
                fields = line.split(None, 5)
                perms = fields[1]
                path = fields[5].strip() if len(fields) > 5 else "[anon]"
                name = f"{path} ({perms})"
                rows.setdefault(name, {"private": 0, "rss": 0, "dirty": 0})
                continue
            parts = line.split()
            if parts[0] in ("Private_Clean:", "Private_Dirty:"):
                rows[name]["private"] += int(parts[1])
                if parts[0] == "Private_Dirty:":
                    rows[name]["dirty"] += int(parts[1])
            elif parts[0] == "Rss:":
                rows[name]["rss"] += int(parts[1])
    return rows


def memory(pid, breakdown):
    roll = read_kv(f"/proc/{pid}/smaps_rollup")
    status = read_kv(f"/proc/{pid}/status")
    private = roll.get("Private_Clean", 0) + roll.get("Private_Dirty", 0)
    print(f"  Rss {roll.get('Rss', 0)} KB, Pss {roll.get('Pss', 0)} KB, "
          f"private {private} KB (clean {roll.get('Private_Clean', 0)} + dirty "
          f"{roll.get('Private_Dirty', 0)}), anonymous {roll.get('Anonymous', 0)} KB, "
          f"threads {status.get('Threads', '?')}")
    verdict = "meets" if private <= TARGET_PRIVATE_KB else "MISSES"
    print(f"  private {private} KB against the target {TARGET_PRIVATE_KB} KB: {verdict}")
    if breakdown or private > TARGET_PRIVATE_KB:
        rows = smaps_breakdown(pid)
        by_file = {}
        for name, r in rows.items():
            path = name.rsplit(" (", 1)[0]
            agg = by_file.setdefault(path, {"private": 0, "rss": 0, "dirty": 0})
            for k in agg:
                agg[k] += r[k]
        print("  private pages by mapping (KB; dirty of them), largest first:")
        for path, r in sorted(by_file.items(), key=lambda kv: -kv[1]["private"]):
            if r["private"] == 0:
                continue
            print(f"    {r['private']:7d}  dirty {r['dirty']:6d}  rss {r['rss']:6d}  {path}")
    return private


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", "build-release"),
                    help="build folder with the Release programs (default $BUILD_DIR or "
                         "build-release, as scripts/bench.sh)")
    ap.add_argument("-n", type=int, default=2000, help="round trips per path (default 2000)")
    ap.add_argument("--warmup", type=int, default=200, help="round trips first, not counted")
    ap.add_argument("--rounds", type=int, default=5, help="rounds the samples are split into")
    ap.add_argument("--breakdown", action="store_true",
                    help="list private pages by mapping even within the target")
    args = ap.parse_args()
    if args.n < args.rounds or args.rounds < 1:
        fail("-n must be at least --rounds, and --rounds at least 1")

    build = os.path.abspath(args.build)
    app = f"{build}/cmd/tellwyn-app/tellwyn-app"
    call = f"{build}/tools/tellwyn-call/tellwyn-call"
    sandbox = f"{build}/tools/tellwyn-sandbox/tellwyn-sandbox"
    for p in (app, call, sandbox):
        if not os.access(p, os.X_OK):
            fail(f"{p} is missing: build tellwyn-app, tellwyn-call and tellwyn-sandbox in {build}")
    cache = f"{build}/CMakeCache.txt"
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:") and line.split("=", 1)[1].strip() != "Release":
                    print(f"mcp_overhead.py: warning: {build} is a "
                          f"{line.split('=', 1)[1].strip()} build, not Release", file=sys.stderr)

    state = tempfile.mkdtemp(prefix="tellwyn-mcp-bench.")
    procs = []
    children = []
    try:
        home = os.path.join(state, "home")
        os.mkdir(home)
        sock = os.path.join(state, "app.sock")
        sandbox_log = os.path.join(state, "sandbox.log")
        with open(sandbox_log, "wb") as log:
            sb = subprocess.Popen([sandbox, "-listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log)
        procs.append(sb)

        def origin():
            with open(sandbox_log) as f:
                for line in f:
                    if line.startswith("tellwyn-sandbox: listening on "):
                        return line.split()[3]
            return None

        wait_for("tellwyn-sandbox", sb, lambda: origin() is not None)
        env = {k: v for k, v in os.environ.items() if k not in ("TELLWYN_BACKEND_URL", "APP")}
        env.update(HOME=home, TELLWYN_BACKEND_URL=origin() + "/io.karvo.tellwyn")
        with open(os.path.join(state, "app.log"), "wb") as log:
            ap_proc = subprocess.Popen([app, "-socket", sock, "-identity",
                                        os.path.join(state, "identity.json")],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=log, env=env)
        procs.append(ap_proc)
        wait_for("tellwyn-app", ap_proc, lambda: os.path.exists(sock))

        errlog = open(os.path.join(state, "clients.log"), "wb")
        batch = Batch(call, sock, errlog)
        children.append(batch.child)
        mcp = Mcp(call, sock, errlog)
        children.append(mcp.child)

        print(f"mcp_overhead.py: {args.n} tools/call of tellwyn_usage per path after "
              f"{args.warmup} of warm-up, in {args.rounds} rounds; app and sandbox from {build}")
        for _ in range(args.warmup):
            batch.once()
            mcp.once()

        samples = {"batch": [], "mcp": []}
        pids = {"batch": batch.child.proc.pid, "mcp": mcp.pid}
        before = {name: cpu_and_switches(pid) for name, pid in pids.items()}
        round_diffs = []
        paired = []  # mcp minus batch, call by call
        per_round = args.n // args.rounds
        print(f"\n  round  first  batch p50 us  mcp p50 us  difference us")
        for r in range(args.rounds):
            n = per_round if r < args.rounds - 1 else args.n - per_round * (args.rounds - 1)
            # The paths take turns call by call, so that a drift of the machine or of the
            # sandbox over the run falls on both; which goes first in a pair changes by round.
            first = "batch" if r % 2 == 0 else "mcp"
            got = {"batch": [], "mcp": []}
            for _ in range(n):
                if first == "batch":
                    got["batch"].append(batch.once())
                    got["mcp"].append(mcp.once())
                else:
                    got["mcp"].append(mcp.once())
                    got["batch"].append(batch.once())
            for name in got:
                samples[name].extend(got[name])
            paired.extend(m - b for m, b in zip(got["mcp"], got["batch"]))
            b50 = statistics.median(got["batch"])
            m50 = statistics.median(got["mcp"])
            round_diffs.append(m50 - b50)
            print(f"  {r + 1:5d}  {first:5s}  {b50:12.1f}  {m50:10.1f}  {m50 - b50:13.1f}")

        after = {name: cpu_and_switches(pid) for name, pid in pids.items()}

        print("\n  path     p50 us   p90 us   p99 us   (n)   client CPU us/call  switches/call")
        stats = {}
        for name in ("batch", "mcp"):
            s = sorted(samples[name])
            stats[name] = (percentile(s, 50), percentile(s, 90), percentile(s, 99))
            cpu = (after[name][0] - before[name][0]) / 1000.0 / len(s)
            switches = (after[name][1] - before[name][1]) / len(s)
            print(f"  {name:5s}  {stats[name][0]:8.1f} {stats[name][1]:8.1f} {stats[name][2]:8.1f}"
                  f"   ({len(s)})   {cpu:17.1f}  {switches:13.2f}")
        diff = stats["mcp"][0] - stats["batch"][0]
        verdict = "meets" if diff <= TARGET_OVERHEAD_US else "MISSES"
        print(f"\n  p50 difference {diff:.1f} us (median of the rounds' differences "
              f"{statistics.median(round_diffs):.1f} us) against the target "
              f"{TARGET_OVERHEAD_US:.0f} us: {verdict}")
        print(f"  p90 difference {stats['mcp'][1] - stats['batch'][1]:.1f} us, "
              f"p99 difference {stats['mcp'][2] - stats['batch'][2]:.1f} us; median of the "
              f"call-by-call differences {statistics.median(paired):.1f} us")

        print("\nmemory of the MCP server after the calls above, idle:")
        time.sleep(0.5)
        memory(mcp.pid, False)

        # The target's case: a fresh server after initialize and one tools/list, left idle.
        fresh = Mcp(call, sock, errlog)
        children.append(fresh.child)
        tools = fresh.request("tools/list", {})
        time.sleep(1.0)
        print(f"\nmemory of a fresh MCP server, idle after initialize and one tools/list "
              f"({len(tools.get('tools', []))} tools):")
        memory(fresh.pid, args.breakdown)
        return 0
    finally:
        for c in children:
            c.close()
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
