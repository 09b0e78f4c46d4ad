/*
 * Turns raw timings and the kernel's accounting into the load generator's figures. Percentiles
 * come from sorting the samples in place; thread times, process counters and memory come from
 * parsing text under /proc, and the process's own CPU clocks are read directly. Nothing is kept
 * between calls, and the kernel's counters are running totals, so the cost of an interval is the
 * difference of two readings.
 */
#include "load/stats.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tellwyn::load {

Latencies Summarise(std::vector<std::int64_t>& ns) {
  Latencies l;
  l.count = ns.size();
  if (ns.empty()) return l;
  std::sort(ns.begin(), ns.end());
  // The rank is p times the count, rounded up, then clamped to 1..count before it becomes an
  // index. With 10 samples p50 takes rank 5 (index 4), and p99 rounds 9.9 up to rank 10, the same
  // sample as max.
  auto at = [&](double p) {
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ns.size())));
    return static_cast<double>(ns[std::clamp<std::size_t>(rank, 1, ns.size()) - 1]) / 1000.0;
  };
  l.p50 = at(0.50);
  l.p90 = at(0.90);
  l.p99 = at(0.99);
  l.max = static_cast<double>(ns.back()) / 1000.0;
  return l;
}

std::map<pid_t, ThreadTime> ThreadTimes(pid_t pid) {
  std::map<pid_t, ThreadTime> out;
  std::error_code ec;
  const std::filesystem::path dir = fmt::format("/proc/{}/task", pid);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    ThreadTime t;
    // A thread can end between the directory listing and this read; its entry is then skipped, not
    // recorded as zeros.
    if (!(in >> t.runNs >> t.waitNs >> t.slices)) continue;
    out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = t;
  }
  return out;
}

ThreadTime Sum(const std::map<pid_t, ThreadTime>& threads) {
  ThreadTime s;
  for (const auto& [tid, t] : threads) {
    s.runNs += t.runNs;
    s.waitNs += t.waitNs;
    s.slices += t.slices;
  }
  return s;
}

namespace {
std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

std::int64_t SelfCpuNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }
std::int64_t ThreadCpuNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

ProcessCounters CountersOf(pid_t pid) {
  ProcessCounters c;
  {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces and parentheses: fields are counted after the last ')'.
    auto close = line.rfind(')');
    if (close != std::string::npos) {
      // Skipping the parenthesis and the space after it leaves field 3 as the first word.
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      std::int64_t utime = 0, stime = 0;
      // Fields 3..13 come before utime (14) and stime (15).
      for (int i = 3; i <= 13 && rest >> field; ++i) {
      }
      if (rest >> utime >> stime) {
        // Ticks become nanoseconds: at 100 ticks per second one tick is 10,000,000 ns, so 250
        // ticks give 2.5 s.
        c.cpuNs = (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
      }
    }
  }
  if (pid == ::getpid()) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    c.voluntarySwitches = ru.ru_nvcsw;
    return c;
  }
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(entry.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      // Matching from the start of the line keeps nonvoluntary_ctxt_switches out of the sum.
      if (line.starts_with("voluntary_ctxt_switches:")) {
        c.voluntarySwitches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return c;
}

std::int64_t AnonymousKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 10 characters long; stoll skips the padding after it and stops before the
    // unit.
    if (line.starts_with("Anonymous:")) return std::stoll(line.substr(10));
  }
  return -1;
}

std::string Fixed(double v, int digits) { return fmt::format("{:.{}f}", v, digits); }

}  // namespace tellwyn::load
