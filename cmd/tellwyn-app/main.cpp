// tellwyn-app: started by the karvo daemon with a socket path and an identity file, it answers the
// daemon's method calls on that socket until SIGINT or SIGTERM. Exit status 0 after such a stop
// (or -h), 1 after a fatal start-up or server error, 2 after a bad command line.
#include <sys/prctl.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "backend/signer.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "host/config.hpp"
#include "host/flags.hpp"
#include "host/serve.hpp"
#include "host/signals.hpp"
#include "ipc/server.hpp"
#include "methods/numberstore.hpp"
#include "methods/register.hpp"

namespace {

using namespace tellwyn;

// fatal logs msg and ends the process at once: no destructor runs under threads that may still
// be using what main built.
[[noreturn]] void fatal(std::string_view msg) {
  base::Log(msg);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that went away must cost only its own connection (or broker request), never the
  // process; libcurl's TLS writes are not covered by MSG_NOSIGNAL.
  host::IgnoreSIGPIPE();
  host::RaiseOpenFileLimit();
  // The private key must not reach a core file, nor another process of the same user through
  // ptrace or /proc/PID/mem.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  host::AppOptions opts;
  const auto flags = host::AppFlags(opts);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = host::ParseFlags(argc > 0 ? argv[0] : "", flags, args);
  if (parsed.outcome != host::ParseOutcome::kOk) {
    base::WriteAll(2, parsed.output);
    std::_Exit(parsed.outcome == host::ParseOutcome::kHelp ? 0 : 2);
  }

  if (opts.socket.empty()) {
    fatal("tellwyn-app: --socket is required (the karvo daemon supplies it)");
  }

  const host::appConfig cfg = host::resolveConfig(opts.manifest);

  auto signer = backend::NewSigner(opts.identity);
  if (!signer) fatal("tellwyn-app: " + signer.error().text);
  if (auto warning = backend::IdentityExposure(opts.identity))
    base::Log("tellwyn-app: " + *warning);

  auto client =
      backend::New(backend::Config{cfg.BackendURL, {}, std::chrono::nanoseconds{0}, *signer});
  if (!client) fatal("tellwyn-app: backend config: " + client.error().text);

  auto d = std::make_shared<ipc::Dispatcher>(ipc::NewDispatcher());

  const std::string version = host::readAppVersion(opts.manifest);

  if (auto st = methods::registerHandlers(*d, *client, version, cfg.BackendURL); !st) {
    fatal("tellwyn-app: " + st.error().text);
  }

  // Until here SIGINT and SIGTERM still end the process at once.
  auto binding = host::SignalBinding::Bind(base::Context{});
  if (!binding) fatal("tellwyn-app: " + binding.error().text);

  // main keeps its share of the table to the end: the table is never destroyed under the
  // threads that may still be answering through it.
  if (auto st = host::serve((*binding)->context(), opts.socket, d); !st) {
    fatal("tellwyn-app: serve: " + st.error().text);
  }

  // Purchases are not aborted by the stop: the broker may charge for them whatever happens here.
  // Each is waited for, within its own deadline, until it is recorded and its reply is out.
  methods::WaitForCaptures(methods::StopPatience());

#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips LeakSanitizer's own check at exit; run it here, where everything main built is
  // still reachable, so a sanitized app under test still reports what it lost along the way.
  __lsan_do_leak_check();
#endif

  // The binding is deliberately kept to the end: released here, a second signal arriving
  // between the release and the exit would still kill the process instead of letting it end
  // with status 0. Connection threads may still be blocked reading, so end without destroying
  // what they use.
  std::_Exit(0);
}
