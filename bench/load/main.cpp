// tellwyn-load: an end-to-end load generator for tellwyn-app. It opens C connections to the app's
// socket (to a running app, or to one it starts itself against an in-process broker), sends N
// requests of one method over them, each connection waiting for its answers before it sends
// again, and prints throughput, latency percentiles, errors and where the CPU time went.
// With -direct it measures the floor instead: the same broker called from plain libcurl.
//
//   tellwyn-load [-c 8] [-n 20000] [-pipeline 1] [-method tellwyn.help] [-payload JSON]
//                [-socket PATH | -app BINARY] [-backend URL] [-direct true] [-row LABEL]
//                [-any-id true] [-syscalls perf|strace]
//   tellwyn-load [-backend URL -path /v1/usage -identity FILE -expect BODY] -direct true
//   tellwyn-load header        # the header line of the -row table
//   tellwyn-load -socket PATH -method M -out FILE capture   # one reply body, verbatim, to FILE
//   tellwyn-load -socket PATH -c 1000 hold    # private memory of the app with c idle connections
//   tellwyn-load -method tellwyn.get_agent [-n 5000 -rate 500] [-large-mib 30] large
//       # fast calls' latency on one loop while another connection on that loop keeps calling
//       # -large-method, whose broker answer is -large-mib MiB of JSON
//
// The measured process (the app or whatever serves -socket, or this process with -direct) is
// also counted from the kernel's side: CPU time, voluntary context switches and, with
// -syscalls, system calls, each per request.
//
// Everything stays on 127.0.0.1 and a Unix socket, and every wait ends by -timeout.
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/flags.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "load/app_process.hpp"
#include "load/broker.hpp"
#include "load/driver.hpp"
#include "load/stats.hpp"
#include "load/syscalls.hpp"
#include "testing/process.hpp"

namespace tellwyn::load {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string connections = "8";
  std::string requests = "20000";
  std::string pipeline = "1";
  std::string warmup = "20";
  std::string method = "tellwyn.help";
  std::string payload = "-";
  std::string socket;
  std::string app = testing::AppBinary();
  std::string backend;
  std::string brokerWorkers = "0";
  std::string direct = "false";
  std::string row;
  std::string timeout = "120";
  std::string anyId = "false";
  std::string path = "/v1/agents/a1";
  std::string identity;
  std::string expect = "-";
  std::string syscalls;
  std::string out;
  std::string largeMethod = "tellwyn.usage";
  std::string largePath = "/v1/usage";
  std::string largeMiB = "30";
  std::string rate = "500";
  std::string loops;
};

std::vector<host::StringFlag> flagTable(Options& o) {
  return {
      {"c", "connections (or threads with -direct)", &o.connections},
      {"n", "requests measured, shared by all connections", &o.requests},
      {"pipeline", "requests written back to back per connection before reading answers",
       &o.pipeline},
      {"warmup", "unmeasured requests per connection before the clock starts", &o.warmup},
      {"method", "method to call", &o.method},
      {"payload",
       "request payload as raw JSON; - picks {\"agent_id\":\"a1\"} for tellwyn.get_agent, none "
       "otherwise",
       &o.payload},
      {"socket", "socket of a running app (nothing is started)", &o.socket},
      {"app", "app binary to start when -socket is not given", &o.app},
      {"backend", "broker base URL for a started app instead of the in-process broker", &o.backend},
      {"broker-workers", "worker threads of the in-process broker (0: 2*c+16, at least 64)",
       &o.brokerWorkers},
      {"direct", "true: call the broker from libcurl easy handles instead of the app", &o.direct},
      {"row", "print one table row with this label instead of the report", &o.row},
      {"timeout", "seconds after which every wait gives up", &o.timeout},
      {"any-id", "true: accept any reply, whatever its request id (a server of one fixed reply)",
       &o.anyId},
      {"path", "path of the direct GET, appended to -backend", &o.path},
      {"identity",
       "direct: sign each request with this identity file (created if missing) and the app's "
       "headers, over HTTP/2",
       &o.identity},
      {"expect", "direct: the answer body expected; - for the in-process broker's, empty for any",
       &o.expect},
      {"syscalls", "count the measured process's system calls with perf or strace", &o.syscalls},
      {"out", "capture: the file the reply body is written to", &o.out},
      {"large-method", "large: the method whose broker answer is large", &o.largeMethod},
      {"large-path", "large: the broker path of -large-method", &o.largePath},
      {"large-mib", "large: the size of the large broker answer in MiB (0: no large calls)",
       &o.largeMiB},
      {"rate", "large: fast calls per second (each still waits for the one before)", &o.rate},
      {"loops", "large: the app's event loops (default: the CPUs this process may run on)",
       &o.loops},
  };
}

std::optional<std::int64_t> number(const std::string& s, std::int64_t min) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < min) return std::nullopt;
  return v;
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tellwyn-load: %s\n", msg.c_str());
  std::exit(1);
}

// Snapshot is what the CPU counters said at one moment.
struct Snapshot {
  std::map<pid_t, ThreadTime> app;
  std::int64_t selfCpuNs = 0;
};

Snapshot snap(pid_t app) {
  return Snapshot{app > 0 ? ThreadTimes(app) : decltype(Snapshot::app){}, SelfCpuNs()};
}

std::string rowHeader() {
  return fmt::format(
      "{:<24} {:>5} {:>4} {:>8} {:>6} {:>9} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} "
      "{:>6} {:>6}",
      "run", "conns", "pipe", "requests", "errors", "req/s", "p50 us", "p90 us", "p99 us", "max us",
      "app us", "load us", "brkr us", "cpu us", "vcsw", "sys");
}

// capture sends one request and writes the reply's body, byte for byte, to path.
int capture(const std::string& socket, const std::string& method, const std::string& payload,
            const std::string& path) {
  auto enc = ipc::EncodeEnvelope(ipc::Envelope{
      .Type = std::string(ipc::kTypeReq), .ReqID = "0-0", .Method = method, .Payload = payload});
  if (!enc) die(enc.error().text);
  auto fd = ConnectUnix(socket);
  if (!fd) die(fd.error().text);
  const std::size_t n = enc->size();
  std::string frame = ipc::FrameHeader(static_cast<std::uint32_t>(n)) + *enc;
  if (::write(*fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) die("write");
  std::string in;
  char buf[65536];
  for (;;) {
    if (in.size() >= ipc::kFrameHeaderSize) {
      const std::size_t len = ipc::FrameLength(in.data());
      if (in.size() >= ipc::kFrameHeaderSize + len) {
        std::string body = in.substr(ipc::kFrameHeaderSize, len);
        if (!body.starts_with(R"({"type":"reply",)")) die("not a reply: " + body.substr(0, 200));
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(body.data(), 1, body.size(), f) != body.size()) die("write " + path);
        std::fclose(f);
        ::close(*fd);
        return 0;
      }
    }
    ssize_t r = ::read(*fd, buf, sizeof buf);
    if (r <= 0) die("read: connection ended before a whole reply");
    in.append(buf, static_cast<std::size_t>(r));
  }
}

// hold opens c connections to socket, gives the server a moment to take them all, and prints its
// private anonymous memory in KiB while they are open and idle.
int hold(const std::string& socket, int c) {
  std::vector<int> fds;
  pid_t pid = -1;
  for (int i = 0; i < c; ++i) {
    auto fd = ConnectUnix(socket);
    if (!fd) die(fmt::format("connection {}: {}", i + 1, fd.error().text));
    if (pid < 0) pid = PeerPid(*fd);
    fds.push_back(*fd);
  }
  // A server that starts a thread or allocates per connection does so soon after accepting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%lld\n", static_cast<long long>(AnonymousKb(pid)));
  for (int fd : fds) ::close(fd);
  return 0;
}

// cpuPerRequest turns a CPU time in ns into microseconds per request, or "-".
std::string perRequest(std::optional<std::int64_t> ns, std::int64_t requests) {
  if (!ns || requests <= 0) return "-";
  return Fixed(static_cast<double>(*ns) / 1000.0 / static_cast<double>(requests), 1);
}

// cpuCount is how many CPUs this process may run on: a started app inherits the same set and runs
// one loop on each.
int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// large measures fast calls on one loop of the app while large broker answers arrive on the same
// loop, and prints their latency percentiles, from each call's own start and from its intended
// start.
int large(const Options& o) {
  auto need = [](const std::string& name, const std::string& v, std::int64_t min) {
    auto n = number(v, min);
    if (!n) die(fmt::format("-{} wants a whole number of at least {}, not {:?}", name, min, v));
    return *n;
  };
  LargeOptions lo;
  lo.fastMethod = o.method;
  lo.fastPayload = o.payload;
  lo.largeMethod = o.largeMethod;
  lo.loops = o.loops.empty() ? cpuCount() : static_cast<int>(need("loops", o.loops, 1));
  lo.calls = need("n", o.requests, 1);
  lo.warmup = static_cast<int>(need("warmup", o.warmup, 0));
  lo.interval = std::chrono::microseconds(1'000'000 / need("rate", o.rate, 1));
  lo.deadline = Clock::now() + std::chrono::seconds(need("timeout", o.timeout, 1));
  const auto mib = need("large-mib", o.largeMiB, 0);
  if (mib == 0) lo.largeMethod.clear();

  std::unique_ptr<Broker> broker;
  std::unique_ptr<AppProcess> app;
  std::string socket = o.socket;
  if (socket.empty()) {
    auto b = Broker::Start(64, LargeAnswer{o.largePath, static_cast<std::size_t>(mib) << 20});
    if (!b) die(b.error().text);
    broker = std::move(*b);
    auto a = AppProcess::Spawn(o.app, broker->URL(), std::chrono::seconds(20));
    if (!a) die("start app: " + a.error().text);
    app = std::move(*a);
    socket = app->socket();
  }
  const pid_t appPid = app ? app->pid() : -1;
  std::map<pid_t, ThreadTime> cpu0, cpu1;
  LargeResult r = RunLarge(
      socket, lo, [&] { cpu0 = appPid > 0 ? ThreadTimes(appPid) : cpu0; },
      [&] { cpu1 = appPid > 0 ? ThreadTimes(appPid) : cpu1; });
  std::string stopText = app ? app->Stop(std::chrono::seconds(10)) : "";

  auto own = Summarise(r.fast.latencyNs);
  auto scheduled = Summarise(r.scheduledNs);
  const std::string label = o.row.empty() ? "fast" : o.row;
  auto row = [&](const std::string& from, const Latencies& l) {
    return fmt::format("{:<24} {:<10} {:>6} {:>6} {:>6} {:>9.1f} {:>9.1f} {:>9.1f} {:>9.1f}", label,
                       from, r.fast.answered, r.fast.errors, r.largeCalls, l.p50, l.p90, l.p99,
                       l.max);
  };
  if (o.row.empty()) {
    std::printf(
        "tellwyn-load large: %s every %lld us on one connection, %s (%lld MiB broker answer) "
        "again and again on another connection of the same loop (%d loops)\n",
        lo.fastMethod.c_str(), static_cast<long long>(lo.interval.count()), lo.largeMethod.c_str(),
        static_cast<long long>(mib), lo.loops);
    std::printf("  measured %.3f s; app CPU %s ms; large answers ended: %s\n\n", r.fast.seconds,
                cpu1.empty() ? "-" : Fixed((Sum(cpu1).runNs - Sum(cpu0).runNs) / 1e6, 1).c_str(),
                r.largeEnded.c_str());
    std::printf("%-24s %-10s %6s %6s %6s %9s %9s %9s %9s\n", "run", "from", "calls", "errors",
                "large", "p50 us", "p90 us", "p99 us", "max us");
  }
  std::puts(row("start", own).c_str());
  std::puts(row("intended", scheduled).c_str());
  if (!r.fast.firstError.empty()) std::printf("    first error: %s\n", r.fast.firstError.c_str());
  if (o.row.empty() && app) std::printf("  app stopped: %s\n", stopText.c_str());
  return r.fast.errors > 0 ? 1 : 0;
}

}  // namespace
}  // namespace tellwyn::load

int main(int argc, char** argv) {
  using namespace tellwyn;
  using namespace tellwyn::load;

  Options o;
  const auto flags = flagTable(o);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = host::ParseFlags("tellwyn-load", flags, args);
  if (parsed.outcome != host::ParseOutcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.outcome == host::ParseOutcome::kHelp ? 0 : 2;
  }
  if (!parsed.rest.empty() && parsed.rest[0] == "header") {
    std::puts(rowHeader().c_str());
    return 0;
  }
  if (o.payload == "-") o.payload = o.method == "tellwyn.get_agent" ? R"({"agent_id":"a1"})" : "";
  if (!parsed.rest.empty() && parsed.rest[0] == "capture") {
    if (o.socket.empty() || o.out.empty()) die("capture needs -socket and -out");
    return capture(o.socket, o.method, o.payload, o.out);
  }
  if (!parsed.rest.empty() && parsed.rest[0] == "hold") {
    auto c = number(o.connections, 1);
    if (o.socket.empty() || !c) die("hold needs -socket and -c");
    return hold(o.socket, static_cast<int>(*c));
  }
  if (!parsed.rest.empty() && parsed.rest[0] == "large") return large(o);
  if (!parsed.rest.empty()) die("unknown command " + parsed.rest[0]);

  RunOptions ro;
  auto need = [](const std::string& name, const std::string& v, std::int64_t min) {
    auto n = number(v, min);
    if (!n) die(fmt::format("-{} wants a whole number of at least {}, not {:?}", name, min, v));
    return *n;
  };
  ro.connections = static_cast<int>(need("c", o.connections, 1));
  ro.requests = need("n", o.requests, 1);
  ro.pipeline = static_cast<int>(need("pipeline", o.pipeline, 1));
  ro.warmup = static_cast<int>(need("warmup", o.warmup, 0));
  const auto timeout = std::chrono::seconds(need("timeout", o.timeout, 1));
  ro.deadline = Clock::now() + timeout;
  const bool direct = o.direct == "true" || o.direct == "1";
  if (ro.connections > 1000) die("-c is limited to 1000");
  const bool anyId = o.anyId == "true" || o.anyId == "1";

  if (auto enc = ipc::EncodeEnvelope(ipc::Envelope{.Type = "req", .Payload = o.payload}); !enc) {
    die("-payload: " + enc.error().text);
  }

  // The broker: in-process unless a running app (with a broker of its own) is driven.
  std::unique_ptr<Broker> broker;
  std::string brokerText;
  if ((direct && o.backend.empty()) || (!direct && o.socket.empty() && o.backend.empty())) {
    int workers = static_cast<int>(need("broker-workers", o.brokerWorkers, 0));
    if (workers == 0) workers = std::max(64, 2 * ro.connections + 16);
    auto b = Broker::Start(workers);
    if (!b) die(b.error().text);
    broker = std::move(*b);
    brokerText = fmt::format(
        "in-process cpp-httplib HTTP/1.1 server on {}, {} pool threads, keep-alive without a "
        "request limit, answers 200 {} to everything",
        broker->URL(), broker->workers(), kBrokerAnswer);
  } else if (!o.socket.empty() && !direct) {
    brokerText = "whatever the running app is configured with";
  } else {
    brokerText = o.backend;
  }

  std::unique_ptr<AppProcess> app;
  std::string socket = o.socket;
  std::string appText;
  pid_t appPid = -1;
  if (!direct) {
    if (socket.empty()) {
      auto a =
          AppProcess::Spawn(o.app, broker ? broker->URL() : o.backend, std::chrono::seconds(20));
      if (!a) die("start app: " + a.error().text);
      app = std::move(*a);
      socket = app->socket();
      appPid = app->pid();
      appText = fmt::format("started {} (temporary HOME, socket and identity)", o.app);
    } else {
      auto fd = ConnectUnix(socket);
      if (!fd) die(fd.error().text);
      appPid = PeerPid(*fd);
      ::close(*fd);
      appText = fmt::format("running app at {} (pid {})", socket, appPid);
    }
  }

  // Threads the app had before the first load connection: main, the HTTP engine, the signal
  // watcher. Threads that appear later serve the load connections.
  std::map<pid_t, ThreadTime> startupThreads =
      appPid > 0 ? ThreadTimes(appPid) : decltype(startupThreads){};
  Snapshot before, after;
  std::uint64_t brokerReq0 = 0;
  std::size_t brokerConn0 = 0;
  // The measured process, as the kernel counts it.
  const pid_t measured = direct ? ::getpid() : appPid;
  ProcessCounters counted0, counted1;
  std::unique_ptr<SyscallCounter> sysCounter;
  std::optional<std::int64_t> syscalls;
  std::string sysError;
  auto atStart = [&] {
    if (!o.syscalls.empty() && measured > 0) {
      if (auto c = SyscallCounter::Attach(o.syscalls, measured)) {
        sysCounter = std::move(*c);
      } else {
        sysError = c.error().text;
      }
    }
    before = snap(appPid);
    counted0 = CountersOf(measured);
    if (broker) {
      brokerReq0 = broker->Requests();
      brokerConn0 = broker->Connections();
    }
  };
  auto atEnd = [&] {
    after = snap(appPid);
    counted1 = CountersOf(measured);
    if (sysCounter) {
      if (auto n = sysCounter->Stop()) {
        syscalls = *n;
      } else {
        sysError = n.error().text;
      }
    }
  };

  DirectTarget target;
  if (direct) {
    target.baseURL = broker ? broker->URL() : o.backend;
    target.path = broker ? "/v1/agents/a1" : o.path;
    target.identity = o.identity;
    target.expect = o.expect == "-" ? std::string(kBrokerAnswer) : o.expect;
  }
  RunResult r = direct ? RunDirect(target, ro, atStart, atEnd)
                       : RunIpc(socket, o.method, o.payload, anyId, ro, atStart, atEnd);
  auto lat = Summarise(r.latencyNs);

  std::string stopText;
  std::string appStderr;
  if (app) {
    stopText = app->Stop(std::chrono::seconds(10));
    appStderr = app->Stderr();
  }

  const double rate = r.seconds > 0 ? static_cast<double>(r.answered) / r.seconds : 0;
  std::optional<std::int64_t> appCpu;
  ThreadTime appSum0 = Sum(before.app), appSum1 = Sum(after.app);
  if (appPid > 0 && !after.app.empty()) appCpu = appSum1.runNs - appSum0.runNs;
  const std::int64_t selfCpu = after.selfCpuNs - before.selfCpuNs;
  // Everything in this process that is not a load thread: the broker (and curl's resolver).
  std::optional<std::int64_t> brokerCpu;
  if (broker) brokerCpu = selfCpu - r.loadCpuNs;

  const std::string label = o.row.empty() ? (direct ? "direct" : o.method) : o.row;
  auto each = [&](std::optional<std::int64_t> v) {
    if (!v || r.answered <= 0) return std::string("-");
    return Fixed(static_cast<double>(*v) / static_cast<double>(r.answered), 2);
  };
  std::optional<std::int64_t> measuredCpu, switches;
  if (measured > 0 && counted1.cpuNs > 0) {
    measuredCpu = counted1.cpuNs - counted0.cpuNs;
    switches = counted1.voluntarySwitches - counted0.voluntarySwitches;
  }
  std::string row = fmt::format(
      "{:<24} {:>5} {:>4} {:>8} {:>6} {:>9.0f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8} {:>8} "
      "{:>8} {:>8} {:>6} {:>6}",
      label, ro.connections, direct ? 1 : ro.pipeline, r.answered, r.errors, rate, lat.p50, lat.p90,
      lat.p99, lat.max, perRequest(appCpu, r.answered), perRequest(r.loadCpuNs, r.answered),
      perRequest(brokerCpu, r.answered), perRequest(measuredCpu, r.answered), each(switches),
      each(syscalls));

  if (!o.row.empty()) {
    std::puts(row.c_str());
    if (!r.firstError.empty())
      std::printf("    %s: %s\n", r.errors > 0 ? "first error" : "note", r.firstError.c_str());
    if (!sysError.empty()) std::printf("    syscalls: %s\n", sysError.c_str());
    return r.errors > 0 ? 1 : 0;
  }

  const std::string directText = "GET " + target.path + " straight to the broker";
  std::printf("tellwyn-load: %s%s%s\n", direct ? directText.c_str() : o.method.c_str(),
              !direct && !o.payload.empty() ? " " : "", direct ? "" : o.payload.c_str());
  if (!direct) std::printf("  app      %s\n", appText.c_str());
  std::printf("  broker   %s\n", brokerText.c_str());
  std::printf("  machine  %u CPUs, shared by this generator, the broker and the app\n",
              std::thread::hardware_concurrency());
  std::printf(
      "  run      %d connections, %d warm-up requests each, then %lld measured over %.3f s\n\n",
      ro.connections, ro.warmup, static_cast<long long>(ro.requests), r.seconds);
  std::printf("%s\n%s\n", rowHeader().c_str(), row.c_str());
  std::printf(
      "  (app/load/brkr us: CPU time per request of the app, of the load threads, and of the\n"
      "   rest of this process, i.e. the broker; cpu us, vcsw, sys: utime+stime, voluntary\n"
      "   context switches and system calls per request of the measured process)\n");
  if (!sysError.empty()) std::printf("  syscalls: %s\n", sysError.c_str());
  if (r.errors > 0)
    std::printf("  errors: %lld, first: %s\n", static_cast<long long>(r.errors),
                r.firstError.c_str());
  if (r.connected < ro.connections)
    std::printf("  only %d of %d connections were usable\n", r.connected, ro.connections);
  if (broker) {
    std::printf(
        "  broker: %llu requests during the measurement, %zu new TCP connections (%zu in all)\n",
        static_cast<unsigned long long>(broker->Requests() - brokerReq0),
        broker->Connections() - brokerConn0, broker->Connections());
  }

  if (appPid > 0 && !after.app.empty() && r.seconds > 0) {
    const double wallNs = r.seconds * 1e9;
    auto pct = [&](std::int64_t ns) { return Fixed(100.0 * static_cast<double>(ns) / wallNs, 1); };
    std::printf(
        "  app threads during the measurement (on CPU %% / runnable but waiting %% of wall "
        "time):\n");
    // Start-up threads are shown one by one (main, the HTTP engine, the signal watcher); later
    // ones (one per load connection, plus any made on demand) as a sum and their busiest few.
    ThreadTime later;
    std::vector<std::pair<pid_t, ThreadTime>> laterThreads;
    for (const auto& [tid, t1] : after.app) {
      auto b = before.app.find(tid);
      ThreadTime d{t1.runNs - (b == before.app.end() ? 0 : b->second.runNs),
                   t1.waitNs - (b == before.app.end() ? 0 : b->second.waitNs)};
      if (startupThreads.contains(tid)) {
        std::string name = tid == appPid ? "main" : fmt::format("start-up thread {}", tid);
        std::printf("    %-32s %6s / %6s\n", name.c_str(), pct(d.runNs).c_str(),
                    pct(d.waitNs).c_str());
      } else {
        later.runNs += d.runNs;
        later.waitNs += d.waitNs;
        laterThreads.emplace_back(tid, d);
      }
    }
    std::printf("    %-32s %6s / %6s\n",
                fmt::format("{} later threads, together", laterThreads.size()).c_str(),
                pct(later.runNs).c_str(), pct(later.waitNs).c_str());
    std::sort(laterThreads.begin(), laterThreads.end(),
              [](const auto& a, const auto& b) { return a.second.runNs > b.second.runNs; });
    for (std::size_t i = 0; i < laterThreads.size() && i < 3; ++i) {
      std::printf(
          "    %-32s %6s / %6s\n", fmt::format("  later thread {}", laterThreads[i].first).c_str(),
          pct(laterThreads[i].second.runNs).c_str(), pct(laterThreads[i].second.waitNs).c_str());
    }
    std::printf("    %-32s %6s / %6s\n", "whole app", pct(appSum1.runNs - appSum0.runNs).c_str(),
                pct(appSum1.waitNs - appSum0.waitNs).c_str());
    if (r.answered > 0) {
      std::printf("  app context switches per request: %s\n",
                  Fixed(static_cast<double>(appSum1.slices - appSum0.slices) /
                            static_cast<double>(r.answered),
                        2)
                      .c_str());
    }
  }
  if (app) {
    std::printf("  app stopped: %s\n", stopText.c_str());
    auto lines = std::count(appStderr.begin(), appStderr.end(), '\n');
    if (lines > 1)
      std::printf("  app standard error (%ld lines):\n%s", static_cast<long>(lines),
                  appStderr.c_str());
  }
  return r.errors > 0 ? 1 : 0;
}
