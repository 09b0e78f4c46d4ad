#include "call.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <vector>

#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr std::string_view kUsage =
    R"(Usage: tellwyn-call -socket PATH [-timeout DURATION] [-raw] METHOD [JSON-PAYLOAD]

Sends one request to a running tellwyn-app over its Unix socket and prints the answer.

  METHOD         the method to call; "tellwyn." is put in front when missing,
                 so "help" calls tellwyn.help
  JSON-PAYLOAD   the request's payload, one JSON value (usually an object);
                 "-" reads it from standard input; leave it out to send none

Options (before METHOD):
  -socket PATH        the app's Unix socket (required)
  -timeout DURATION   how long to wait for the answer, such as 70s, 2m or 500ms (default 70s)
  -raw                print the answer as compact JSON instead of indented
  -h, -help           print this text

Exit status: 0 when the answer was printed, 1 when the app answered with an error
(printed to standard error), 2 for a usage, connection or protocol failure.

Examples:
  tellwyn-call -socket /tmp/tellwyn.sock help
  tellwyn-call -socket /tmp/tellwyn.sock get_agent '{"agent_id":"agent_000001"}'
  echo '{"to_number":"+14155550100","body":"hi"}' | tellwyn-call -socket /tmp/tellwyn.sock send_message -
)";

struct Options {
  std::string socket;
  std::chrono::nanoseconds timeout = 70s;
  bool raw = false;
  std::vector<std::string> rest;  // METHOD and the optional payload
};

enum class Outcome { kRun, kHelp, kUsageError };

struct Parsed {
  Outcome outcome = Outcome::kRun;
  std::string complaint;
  Options opts;
};

Parsed usageError(std::string complaint) {
  Parsed p;
  p.outcome = Outcome::kUsageError;
  p.complaint = std::move(complaint);
  return p;
}

// parseArgs reads options up to the first non-option or "--", with one or two dashes and the value
// after "=" or as the next argument; "-" alone is the payload placeholder, not an option.
Parsed parseArgs(std::span<const std::string> args) {
  Parsed p;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError("bad flag syntax: " + std::string(a));
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      p.outcome = Outcome::kHelp;
      return p;
    }
    if (name == "raw") {
      if (!value || *value == "true" || *value == "1") {
        p.opts.raw = true;
      } else if (*value == "false" || *value == "0") {
        p.opts.raw = false;
      } else {
        return usageError("invalid boolean value \"" + *value + "\" for -raw");
      }
      continue;
    }
    if (name != "socket" && name != "timeout") {
      return usageError("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (name == "socket") {
      p.opts.socket = *value;
    } else {
      auto d = ParseDuration(*value);
      if (!d) return usageError("invalid value \"" + *value + "\" for -timeout: " + d.error().text);
      if (d->count() <= 0) return usageError("-timeout must be more than 0");
      p.opts.timeout = *d;
    }
  }
  p.opts.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (p.opts.socket.empty()) return usageError("-socket is required");
  if (p.opts.rest.empty()) return usageError("no METHOD given");
  if (p.opts.rest.size() > 2) {
    return usageError("too many arguments after METHOD (quote the JSON payload as one argument)");
  }
  if (p.opts.rest[0].empty()) return usageError("empty METHOD");
  return p;
}

// Fd closes its descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void setTimeout(int fd, int option, std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Result<int> connectTo(const std::string& path, std::chrono::nanoseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long (" + std::to_string(path.size()) + " bytes): " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::ErrnoError("socket", path, errno));
  // The timeouts bound every later read and write, so a stalled app cannot hang the client.
  setTimeout(fd, SO_RCVTIMEO, timeout);
  setTimeout(fd, SO_SNDTIMEO, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    Error err = base::ErrnoError("connect", path, e);
    if (e == ENOENT || e == ECONNREFUSED)
      err.text += " (is tellwyn-app running with this -socket?)";
    return Fail(std::move(err));
  }
  return fd;
}

// waitReadable waits until fd has data or the deadline passes; false on timeout.
Result<bool> waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return Fail(base::ErrnoError("poll", "", errno));
  }
}

std::string durationText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void printPayload(std::ostream& out, const std::string& payload, bool raw) {
  if (payload.empty()) return;  // a reply without payload prints nothing
  std::string text;
  Status s = raw ? json::AppendCompact(text, payload) : json::AppendIndent(text, payload);
  if (!s) text = payload;
  out << text << '\n';
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail("empty duration");
  struct Unit {
    std::string_view name;
    double ns;
  };
  // Longer names first so "ms" is not taken for "m".
  static constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  std::string_view s = text;
  while (!s.empty()) {
    std::size_t n = 0;
    bool digits = false;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n, digits = true;
    if (n < s.size() && s[n] == '.') {
      ++n;
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n, digits = true;
    }
    if (!digits) return Fail("invalid duration \"" + std::string(text) + "\"");
    double number = std::stod(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return Fail("missing unit in duration \"" + std::string(text) + "\"");
    s.remove_prefix(unit->name.size());
    total += number * unit->ns;
  }
  if (total > 9.2e18) return Fail("invalid duration \"" + std::string(text) + "\"");
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(total)));
}

std::string FullMethodName(std::string_view name) {
  if (name.starts_with("tellwyn.")) return std::string(name);
  return "tellwyn." + std::string(name);
}

int RunCall(std::span<const std::string> args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  Parsed p = parseArgs(args);
  if (p.outcome == Outcome::kHelp) {
    out << kUsage;
    return kExitOk;
  }
  if (p.outcome == Outcome::kUsageError) {
    err << "tellwyn-call: " << p.complaint << "\n\n" << kUsage;
    return kExitFailure;
  }
  const Options& o = p.opts;

  ipc::Envelope req;
  req.Type = std::string(ipc::kTypeReq);
  req.ReqID = "1";
  req.Method = FullMethodName(o.rest[0]);
  if (o.rest.size() == 2) {
    req.Payload = o.rest[1];
    if (req.Payload == "-") {
      req.Payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Refused here rather than by the app, which would only see a frame it cannot decode.
    if (Status s = json::Validate(req.Payload); !s) {
      err << "tellwyn-call: the payload is not valid JSON: " << s.error().text << '\n';
      return kExitFailure;
    }
  }

  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  auto fd = connectTo(o.socket, o.timeout);
  if (!fd) {
    err << "tellwyn-call: " << fd.error().text << '\n';
    return kExitFailure;
  }
  Fd conn(*fd);
  if (Status s = ipc::WriteFrame(conn.fd, req); !s) {
    err << "tellwyn-call: send request: " << s.error().text << '\n';
    return kExitFailure;
  }
  auto ready = waitReadable(conn.fd, deadline);
  if (!ready) {
    err << "tellwyn-call: " << ready.error().text << '\n';
    return kExitFailure;
  }
  if (!*ready) {
    err << "tellwyn-call: no answer from " << req.Method << " within " << durationText(o.timeout)
        << " (raise it with -timeout)\n";
    return kExitFailure;
  }
  auto answer = ipc::ReadFrame(conn.fd);
  if (!answer) {
    if (answer.error().Is(base::Cause::kEndOfStream)) {
      err << "tellwyn-call: the app closed the connection without answering (was the payload "
             "too large or the socket not a tellwyn-app?)\n";
    } else {
      err << "tellwyn-call: read answer: " << answer.error().text << '\n';
    }
    return kExitFailure;
  }
  if (answer->ReqID != req.ReqID ||
      (answer->Type != ipc::kTypeReply && answer->Type != ipc::kTypeErr)) {
    err << "tellwyn-call: unexpected answer: type " << json::Quote(answer->Type) << ", req_id "
        << json::Quote(answer->ReqID) << '\n';
    return kExitFailure;
  }
  if (answer->Type == ipc::kTypeErr) {
    err << answer->Error << '\n';
    return kExitAppError;
  }
  printPayload(out, answer->Payload, o.raw);
  return kExitOk;
}

}  // namespace tellwyn::tools
