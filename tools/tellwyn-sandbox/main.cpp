// tellwyn-sandbox: serve the broker's routes on this machine so tellwyn-app can be tried without
// an account. Point the app at it with TELLWYN_BACKEND_URL=http://127.0.0.1:PORT/io.karvo.tellwyn.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/flags.hpp"
#include "sandbox.hpp"

namespace {

void say(const std::string& line) { std::fprintf(stderr, "tellwyn-sandbox: %s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace tellwyn;
  std::string listen = "127.0.0.1:8787";
  std::string base(sandbox::kDefaultBase);
  std::vector<host::StringFlag> flags = {
      {"listen", "HOST:PORT to serve on; port 0 picks a free one (default 127.0.0.1:8787)",
       &listen},
      {"base", "path in front of every route (default /io.karvo.tellwyn)", &base},
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  host::ParseResult parsed = host::ParseFlags("tellwyn-sandbox", flags, args);
  if (parsed.outcome != host::ParseOutcome::kOk) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.outcome == host::ParseOutcome::kHelp ? 0 : 2;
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

  // SIGINT and SIGTERM are taken by a thread of their own (sigwait), so stopping the server
  // runs outside a signal handler; the mask is set before any other thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sandbox::Sandbox sb(base);
  httplib::Server srv;
  sandbox::Mount(srv, sb, true);
  if (port == 0) {
    port = srv.bind_to_any_port(hostName);
  } else if (!srv.bind_to_port(hostName, port)) {
    port = -1;
  }
  if (port < 0) {
    say("cannot listen on " + listen);
    return 1;
  }
  std::string origin = "http://" +
                       (hostName.find(':') != std::string::npos ? "[" + hostName + "]" : hostName) +
                       ":" + std::to_string(port);
  say("listening on " + origin);
  say("try it: TELLWYN_BACKEND_URL=" + origin + sb.base() +
      " tellwyn-app -socket ... -identity ...");
  std::fflush(stderr);

  std::thread stopper([&srv, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    srv.stop();
  });
  stopper.detach();
  srv.listen_after_bind();
  say("stopped");
  std::fflush(stderr);
  // The stopper thread may still wait in sigwait; end without unwinding under it.
  std::_Exit(0);
}
