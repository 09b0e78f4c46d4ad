// tellwyn-sandbox: serve the broker's routes on this machine so tellwyn-app can be tried, and
// agents tested, without an account. Point the app at it with
// TELLWYN_BACKEND_URL=http://127.0.0.1:PORT/io.karvo.tellwyn. "tellwyn-sandbox admin ..." talks
// to a running sandbox's admin surface.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "admin.hpp"
#include "base/version.hpp"
#include "host/flags.hpp"
#include "host/serve.hpp"
#include "host/signals.hpp"
#include "sandbox.hpp"
#include "serve.hpp"
#include "state.hpp"

namespace {

void say(const std::string& line) { std::fprintf(stderr, "tellwyn-sandbox: %s\n", line.c_str()); }

// usage lists the text options sorted, as the parser's listing does, then the switches in the
// table's order and the admin command.
std::string usage(const std::vector<tellwyn::host::StringFlag>& flags) {
  std::vector<tellwyn::host::StringFlag> text;
  std::string switches;
  for (const auto& f : flags) {
    if (f.boolean) {
      switches += "  -" + std::string(f.name) + "\n    \t" + std::string(f.usage) + "\n";
    } else {
      text.push_back(f);
    }
  }
  return tellwyn::host::UsageListing("tellwyn-sandbox", text) + switches +
         "  admin [-url URL] COMMAND ...\n    \ttalk to a running sandbox (admin -h)\n";
}

// parseCents reads a budget in dollars: "5", "5.00", "0.50".
std::optional<std::int64_t> parseCents(std::string_view s) {
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot),
                   frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if (whole.empty() || frac.size() > 2) return std::nullopt;
  std::int64_t d = 0, c = 0;
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), d);
  if (ec != std::errc() || p != whole.data() + whole.size() || d < 0 || d > 1000000)
    return std::nullopt;
  if (!frac.empty()) {
    auto [q, ec2] = std::from_chars(frac.data(), frac.data() + frac.size(), c);
    if (ec2 != std::errc() || q != frac.data() + frac.size()) return std::nullopt;
    if (frac.size() == 1) c *= 10;
  }
  return d * 100 + c;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tellwyn;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "admin") {
    return sandbox::AdminMain(std::span<const std::string>(args).subspan(1));
  }
  std::string listen = "127.0.0.1:8787";
  std::string base(sandbox::kDefaultBase);
  std::string statePath, budget = "5.00", clock;
  std::string quiet, allowRemote, version;  // "true" when given
  std::vector<host::StringFlag> flags = {
      {"listen", "HOST:PORT to serve on; port 0 picks a free one (default 127.0.0.1:8787)",
       &listen},
      {"base", "path in front of every route (default /io.karvo.tellwyn)", &base},
      {"state", "FILE that keeps the state across restarts (written after every change)",
       &statePath},
      {"budget", "starting budget of each new account, in dollars (default 5.00)", &budget},
      {"clock",
       "fix the sandbox clock at this time (2026-01-02T03:04:05Z or Unix seconds); it "
       "then moves only when advanced",
       &clock},
      {"quiet", "no request log", &quiet, true},
      {"allow-remote-webhooks", "post webhooks to other hosts than this one", &allowRemote, true},
      {"version", "print the version and exit", &version, true},
  };
  host::ParseResult parsed = host::ParseFlags("tellwyn-sandbox", flags, args);
  if (parsed.outcome == host::ParseOutcome::kHelp) {
    std::fputs(usage(flags).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == host::ParseOutcome::kError) {
    std::fputs((parsed.complaint + '\n' + usage(flags)).c_str(), stderr);
    return 2;
  }
  if (version == "true") {
    std::printf("tellwyn-sandbox %s\n", std::string(base::kVersion).c_str());
    return 0;
  }
  if (!parsed.rest.empty()) {
    say("unexpected argument " + parsed.rest[0]);
    return 2;
  }
  auto colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* first = listen.data() + colon + 1;
    const char* last = listen.data() + listen.size();
    auto [ptr, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || ptr != last || first == last || port > 65535) port = -1;
  }
  if (port < 0) {
    say("-listen wants HOST:PORT, such as 127.0.0.1:8787, not " + listen);
    return 2;
  }
  std::string hostName = listen.substr(0, colon);
  if (hostName.starts_with('[') && hostName.ends_with(']')) {
    hostName = hostName.substr(1, hostName.size() - 2);
  }
  sandbox::Options opts;
  opts.base = base;
  opts.statePath = statePath;
  opts.allowRemoteWebhooks = allowRemote == "true";
  if (auto cents = parseCents(budget)) {
    opts.budgetCents = *cents;
  } else {
    say("-budget wants dollars such as 5 or 12.50, not " + budget);
    return 2;
  }
  if (!clock.empty()) {
    std::int64_t t = -1;
    auto [p, ec] = std::from_chars(clock.data(), clock.data() + clock.size(), t);
    if (ec != std::errc() || p != clock.data() + clock.size()) t = sandbox::ParseIso(clock);
    if (t < 0 || t > sandbox::kLatestTime) {
      say("-clock wants a time such as 2026-01-02T03:04:05Z or Unix seconds, not " + clock);
      return 2;
    }
    opts.clockStart = t;
  }

  // SIGINT and SIGTERM are taken by a thread of their own (sigwait), so stopping the server
  // runs outside a signal handler; the mask is set before any other thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  host::IgnoreSIGPIPE();

  auto sb = sandbox::Sandbox::Open(opts);
  if (!sb) {
    say(sb.error().text + "; move it away or repair it, the sandbox does not replace it");
    return 1;
  }
  // Connections wait in the sandbox's loop, not in threads, so descriptors are what bounds how
  // many callers it can hold: take all the system allows.
  host::RaiseOpenFileLimit();
  sandbox::Server srv;
  sandbox::Mount(srv, **sb, quiet != "true");
  auto bound = sandbox::Bind(srv, hostName, port);
  if (!bound) {
    say("cannot listen on " + listen + ": " + bound.error().text +
        (bound.error().text == "address already in use"
             ? " (is another tellwyn-sandbox running there?)"
             : ""));
    return 1;
  }
  port = *bound;
  sandbox::Listen at = srv.Listening(hostName);
  (*sb)->Serving(at);
  std::string hostPort =
      (hostName.find(':') != std::string::npos ? "[" + hostName + "]" : hostName) + ":" +
      std::to_string(port);
  std::string origin = "http://" + hostPort;
  say("listening on " + origin);
  if (auto warning = sandbox::ListenWarning(hostPort, at)) say(*warning);
  say("try it: TELLWYN_BACKEND_URL=" + origin + (*sb)->base() +
      " tellwyn-app -socket ... -identity ...");
  say("admin: " + origin + std::string(sandbox::kAdminPrefix) +
      "state (or tellwyn-sandbox admin -url " + origin + " state)");
  std::fflush(stderr);

  std::thread stopper([&srv, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // stop() is lost on a server that is not running yet: a signal sent as soon as the
    // "listening on" line shows waits for it.
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv.stop();
  });
  stopper.detach();
  srv.listen_after_bind();
  if (auto saved = (*sb)->Save(); !saved) say("cannot save the state: " + saved.error().text);
  say("stopped");
  std::fflush(stderr);
  // The stopper thread may still wait in sigwait, and connection threads may still run; end
  // without unwinding under them (the state was saved above).
  std::_Exit(0);
}
