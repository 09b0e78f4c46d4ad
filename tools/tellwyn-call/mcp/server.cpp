/*
 * Turns the command line into a policy, a connection pool and a session, then feeds the session
 * its input line by line. Options are checked in full before the app is dialed or spawned, and the
 * first connection is made before any input is read. The calling thread does the reading, while
 * the session's workers send calls through the pool and write answers. When the input ends, the
 * session is closed, which waits for the calls already accepted, and then the pool and the spawned
 * app are let go.
 */
#include "server.hpp"

#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "base/duration.hpp"
#include "base/version.hpp"
#include "host/flags.hpp"
#include "host/signals.hpp"
#include "ipc/frame.hpp"
#include "lines.hpp"
#include "outcome.hpp"
#include "pool.hpp"
#include "pretty.hpp"
#include "spawn.hpp"
#include "toolsets.hpp"

namespace tellwyn::tools::mcp {
namespace {

constexpr std::string_view kUsage =
    R"(Usage: tellwyn-call mcp [options]

Serves the app's methods as tools to an agent host over the Model Context Protocol: JSON-RPC
messages, one per line, on standard input and output. Diagnostics go to standard error.

Where the app is:
  -socket PATH        a running app's Unix socket (default: $TELLWYN_SOCKET)
  -spawn APP          start APP (a tellwyn-app binary) with its socket in a private temporary
                      folder, and stop it when the input ends
  -identity PATH      with -spawn: the app's identity file (created when missing)
  -manifest PATH      with -spawn: the app's manifest

What the agent may do:
  -toolsets LIST      the toolsets offered (default "local,usage,agents,messages,calls,
                      contacts", 30 tools); "all" for every tool (54), "none" for none.
                      Toolsets: local (help, mynumber), usage, agents (reading them),
                      agent_setup, numbers, messages, calls, contacts, webhooks
  -read-only          offer only the tools that change nothing (wins over -allow)
  -allow LIST         offer these tools too: names with or without "tellwyn_", "*" globs
  -deny LIST          never offer these tools (wins over everything)
  -limit LIST         at most N calls of a tool while the server runs (TOOL=N) or within any
                      second, minute, hour or day (TOOL=N/s, /m, /h, /d); a call over it is
                      refused and nothing is sent: buy_number=1,place_call=5/h
  -confirm LIST       tools that are sent only after the person allows each call, asked
                      through the host (MCP elicitation); a host that cannot ask gets a
                      refusal: send_message,place_call

  -timeout DURATION   how long to wait for each answer (default 70s)
  -connections N      calls in flight at once, each on a connection of its own (default 4)
  -version            print the version and exit
  -h, -help           print this text

An agent host's configuration (Claude Desktop, Cursor, VS Code and others take this form):
  {"mcpServers": {"tellwyn": {"command": "tellwyn-call",
    "args": ["mcp", "-spawn", "tellwyn-app", "-identity", "/home/me/.tellwyn-id.json",
             "-limit", "place_call=10/h,send_message=50/h"]}}}

Exit status: 0 when the input ends; 2 for a usage error or an app that cannot be reached.
)";

// The longest line held: a tool call carries at most a request's worth of arguments, with room
// for the message around them.
constexpr std::size_t kMaxLine = ipc::MaxFrameSize + 64 * 1024;

// Values stay text until RunServer parses them, so that a bad one can be quoted in the complaint.
// The initializers are the flags' defaults; readOnly and version count as set when they hold
// "true".
struct Options {
  std::string socket, spawn, identity, manifest, toolsets, readOnly, allow, deny, limit, confirm,
      timeout = "70s", connections = "4", version;
};

// Joined with commas, the form -toolsets takes, so that the default and a given list go through
// MakePolicy the same way.
std::string defaultToolsets() {
  std::string out;
  for (std::string_view s : kDefaultToolsets) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

// The checks run in order and the first to fail picks the complaint. Objects that refer to one
// another are declared so that the user is destroyed before what it uses: session, then pool, then
// the spawned app.
int RunServer(std::span<const std::string> args, const Streams& io, const Environment& env) {
  Options o;
  o.toolsets = defaultToolsets();
  std::vector<host::StringFlag> flags = {
      {"socket", "", &o.socket},         {"spawn", "", &o.spawn},
      {"identity", "", &o.identity},     {"manifest", "", &o.manifest},
      {"toolsets", "", &o.toolsets},     {"read-only", "", &o.readOnly, true},
      {"allow", "", &o.allow},           {"deny", "", &o.deny},
      {"limit", "", &o.limit},           {"confirm", "", &o.confirm},
      {"timeout", "", &o.timeout},       {"connections", "", &o.connections},
      {"version", "", &o.version, true},
  };
  // For a command line that is wrong: the complaint, then the whole usage text. An app that cannot
  // be reached goes through fail instead, which leaves that text out; the exit status is the same.
  auto usage = [&](std::string_view complaint) {
    io.err << "tellwyn-call mcp: " << TerminalText(complaint) << "\n\n" << kUsage;
    return kExitFailure;
  };
  auto fail = [&](std::string_view text) {
    io.err << "tellwyn-call mcp: " << TerminalText(text) << '\n';
    return kExitFailure;
  };
  host::ParseResult parsed = host::ParseFlags("tellwyn-call mcp", flags, args);
  if (parsed.outcome == host::ParseOutcome::kHelp) {
    io.out << kUsage;
    return kExitOk;
  }
  if (parsed.outcome == host::ParseOutcome::kError) {
    return usage(parsed.complaint);
  }
  // Decided before the other options are looked at, so "-version -connections 0" prints the
  // version rather than a complaint.
  if (o.version == "true") {
    io.out << "tellwyn-call " << base::kVersion << '\n';
    return kExitOk;
  }
  if (!parsed.rest.empty()) return usage("unexpected argument " + parsed.rest[0]);
  auto timeout = base::ParseDuration(o.timeout);
  if (!timeout)
    return usage("invalid value \"" + o.timeout + "\" for -timeout: " + timeout.error().text);
  if (timeout->count() <= 0) return usage("-timeout must be more than 0");
  int connections = 0;
  // std::stoi throws on text without a leading number and on one too big for an int, which leaves
  // 0. For "4x" it reads 4 and sets used to 1, not 2, so the value goes back to 0. The range check
  // below then refuses all of these with one message.
  try {
    std::size_t used = 0;
    connections = std::stoi(o.connections, &used);
    if (used != o.connections.size()) connections = 0;
  } catch (...) {
  }
  if (connections < 1 || connections > 64) return usage("-connections must be from 1 to 64");

  auto policy = MakePolicy({.toolsets = o.toolsets,
                            .readOnly = o.readOnly == "true",
                            .allow = o.allow,
                            .deny = o.deny,
                            .limit = o.limit,
                            .confirm = o.confirm});
  if (!policy) return usage(policy.error().text);

  // The flag wins over the environment. A socket from the environment does not conflict with
  // -spawn: only -socket itself is refused beside it, and the spawned app's path replaces this
  // value below.
  std::string socket = o.socket.empty() ? env.socket : o.socket;
  if (!o.spawn.empty() && !o.socket.empty()) return usage("-spawn and -socket exclude each other");
  if (!o.spawn.empty() && o.identity.empty()) {
    return usage("-spawn needs -identity (the app's identity file; it is created when missing)");
  }
  if (o.spawn.empty() && socket.empty()) {
    return usage("-socket is required (or set TELLWYN_SOCKET, or use -spawn)");
  }

  // A host that goes away closes the pipe: the write fails, and the input's end follows.
  host::IgnoreSIGPIPE();
  // Reading the input and writing a diagnostic flush the output by default (std::cin and
  // std::cerr are tied to std::cout); from this thread, beside a worker writing an answer, that
  // sent a line twice. The session alone writes the output, under its own lock.
  io.in.tie(nullptr);
  io.err.tie(nullptr);
  std::unique_ptr<Spawned> spawned;
  std::optional<Conn> first;
  if (!o.spawn.empty()) {
    auto started = Spawn({o.spawn, o.identity, o.manifest, /*keepSocket=*/true});
    if (!started) return fail(started.error().text);
    spawned = std::move(*started);
    socket = spawned->socket;
  } else {
    // The app is reached once at the start, so that a wrong path shows in the host's log at once
    // rather than as the first call's failure.
    auto c = Dial(socket);
    if (!c) return fail(c.error().text);
    first.emplace(std::move(*c));
  }
  // The dialer runs on worker threads and holds its own copy of the path. The pool's bound equals
  // the session's number of workers, and a worker makes one call at a time, so a worker always
  // finds a connection or room to dial one.
  AppPool pool([socket] { return Dial(socket); }, static_cast<std::size_t>(connections), *timeout);
  // Exactly one of the two holds a connection, depending on -spawn. Keeping it here means the
  // first call need not dial.
  pool.Keep(spawned ? std::move(spawned->conn) : std::move(*first));

  // The session reports diagnostics from the reading thread and from its workers without holding a
  // lock, so the lines are kept apart here. The output callback needs no such lock, since the
  // session calls it under its own.
  std::mutex errMu;
  Session session(
      {.policy = std::move(*policy), .workers = connections}, pool,
      [&io](std::string_view line) {
        io.out.write(line.data(), static_cast<std::streamsize>(line.size()));
        io.out.flush();
      },
      [&io, &errMu](std::string_view text) {
        std::lock_guard lock(errMu);
        io.err << "tellwyn-call mcp: " << TerminalText(text) << '\n' << std::flush;
      });
  LineReader lines(io.in, kMaxLine);
  // Handle queues a tool call and returns without waiting for the app, so this loop can still read
  // a cancellation or the person's answer to a confirmation while calls are in flight.
  while (lines.Next()) {
    if (lines.TooLong()) {
      session.Oversized(lines.Length(), kMaxLine);
    } else {
      session.Handle(lines.Line());
    }
  }
  session.Close();
  return kExitOk;
}

}  // namespace tellwyn::tools::mcp
