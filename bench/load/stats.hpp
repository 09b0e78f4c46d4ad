// Latency percentiles and CPU accounting for the load generator: what a run measured, and where
// the processor time went (per thread of the app, read from /proc).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tellwyn::load {

// Latencies summarises round-trip times; every figure is in microseconds.
struct Latencies {
  std::size_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Summarise sorts ns (nanoseconds) and takes nearest-rank percentiles.
Latencies Summarise(std::vector<std::int64_t>& ns);

// ThreadTime is one thread's time on a CPU, its time runnable but waiting for one, and how often
// it was scheduled.
struct ThreadTime {
  std::int64_t runNs = 0;
  std::int64_t waitNs = 0;
  std::int64_t slices = 0;  // times the thread was put on a CPU: its context switches
};

// ThreadTimes reads /proc/<pid>/task/*/schedstat; threads that ended are missing. Empty when the
// process is gone or the kernel keeps no scheduler statistics.
std::map<pid_t, ThreadTime> ThreadTimes(pid_t pid);

// Sum adds the times of all threads.
ThreadTime Sum(const std::map<pid_t, ThreadTime>& threads);

// SelfCpuNs is the CPU time (user + system) of this whole process so far.
std::int64_t SelfCpuNs();
// ThreadCpuNs is the CPU time of the calling thread so far.
std::int64_t ThreadCpuNs();

// ProcessCounters is what the kernel has counted for a whole process so far, exited threads
// included where the kernel keeps them.
struct ProcessCounters {
  std::int64_t cpuNs = 0;              // utime + stime of /proc/PID/stat (clock-tick resolution)
  std::int64_t voluntarySwitches = 0;  // voluntary_ctxt_switches summed over its threads
};

// CountersOf reads pid's counters; for this very process the switches come from getrusage, which
// keeps those of threads that have ended (the load threads are joined before the last reading).
ProcessCounters CountersOf(pid_t pid);

// AnonymousKb is the "Anonymous:" line of /proc/PID/smaps_rollup (private anonymous memory in
// resident pages), or -1 when it cannot be read.
std::int64_t AnonymousKb(pid_t pid);

// Fixed formats a number with the given digits after the point.
std::string Fixed(double v, int digits);

}  // namespace tellwyn::load
