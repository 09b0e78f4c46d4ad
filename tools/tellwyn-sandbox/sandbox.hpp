// tellwyn-sandbox: a local stand-in for the managed broker, so people can try tellwyn-app and
// test their agents without an account. It checks the signature headers of every request, holds
// every request to the contract of tellwyn.help, keeps an account per caller key (agents, numbers,
// contacts, conversations, calls, webhooks, a budget), simulates the phone network on a clock,
// posts real webhooks, and offers its state to tests through an admin surface under /_sandbox/.
// No phone service is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "hosts.hpp"
#include "jsonv.hpp"
#include "routes.hpp"

namespace tellwyn::sandbox {

// UnixClock gives the current time in Unix seconds; tests hand in one they can move.
using UnixClock = std::function<std::int64_t()>;
std::int64_t WallClock();

inline constexpr std::string_view kDefaultBase = "/io.karvo.tellwyn";
inline constexpr std::string_view kAdminPrefix = "/_sandbox/";
// Requests signed further than this from the wall clock are refused.
inline constexpr std::int64_t kMaxClockSkewSeconds = 300;
// The sandbox clock never passes kLatestTime (9999-12-31T23:59:59Z), the last time written with
// four digits of year, and one advance moves it at most kMaxAdvanceSeconds (100 years of 365.25
// days): far beyond what a test needs, and small enough that no sum of times overflows.
inline constexpr std::int64_t kLatestTime = 253402300799;
inline constexpr std::int64_t kMaxAdvanceSeconds = 100LL * 36525 * 864;

// VerifySignature checks the three signature headers of one request and returns the caller's key
// text. path is the percent-decoded request path with the base path, without the query. The error
// text says which part did not verify.
base::Result<std::string> VerifySignature(std::string_view method, std::string_view path,
                                          std::string_view caller, std::string_view timestamp,
                                          std::string_view signature, std::string_view body,
                                          std::int64_t now);

// HttpRequest is one request as the HTTP server received it.
struct HttpRequest {
  std::string method;
  std::string path;                            // as sent (percent-encoded), no query
  std::map<std::string, std::string> headers;  // X-Karvo-* headers, names as written here
  std::map<std::string, std::string> query;    // decoded; the first value of each key
  std::string body;
};

struct Options {
  std::string base = std::string(kDefaultBase);
  std::int64_t budgetCents = 500;
  // clockStart: the sandbox clock starts here and moves only when advanced. Without it, it
  // follows the wall clock (plus whatever was advanced).
  std::optional<std::int64_t> clockStart;
  std::string statePath;  // "" keeps the state in memory only
  bool allowRemoteWebhooks = false;
  Resolver resolve = SystemResolve;  // webhook hosts
  UnixClock wall = WallClock;        // for signatures, and the sandbox clock without clockStart
  bool ticker = true;                // settle calls in the background (off in tests that step time)
};

// Fault is an injected failure for the next `times` requests of one method ("*": any).
struct Fault {
  std::string method = "*";
  int status = 503;
  int delayMs = 0;
  bool reset = false;
  int times = 1;
};

// Sandbox is the broker's state for every caller and what reads and changes it. Safe for
// concurrent use.
class Sandbox {
 public:
  // Open makes a sandbox, loading opts.statePath when the file exists; a damaged file is an
  // error, never replaced.
  static base::Result<std::unique_ptr<Sandbox>> Open(Options opts);
  explicit Sandbox(Options opts = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Handle answers one request: the admin surface under /_sandbox/, or a broker route under the
  // base path (401 when the signature does not verify, 404/405 for unknown routes and verbs, 400
  // when the contract is broken).
  Reply Handle(const HttpRequest& req);

  const std::string& base() const { return opts_.base; }
  // Serving tells the sandbox where it is served, once bound: what Host headers name it, and
  // which webhook targets would be itself.
  void Serving(Listen at);
  Listen Listening();
  std::int64_t Now();

  // The admin operations.
  std::string StateJson();
  void Reset();
  base::Status Seed(std::string_view json);
  // Advance moves the clock on; the error says why it cannot (too far, or past kLatestTime).
  base::Status Advance(std::int64_t seconds);
  base::Result<std::string> Inbound(std::string_view kind, std::string_view json);
  std::string Deliveries();
  base::Status Script(std::string_view json);
  base::Status AddFault(Fault f);
  void ClearFaults();
  // ActiveFaults are the faults set and not yet used up, in the order they apply.
  std::vector<Fault> ActiveFaults();
  // WaitDeliveries returns when every queued webhook delivery has settled.
  void WaitDeliveries();
  // Save writes the state file now (no-op without one).
  base::Status Save();

 private:
  struct Inner;
  // locked runs fn with the state locked and settled to now, saves the state file when fn (or the
  // settling) changed something, and hands the webhook deliveries it caused to the deliverer.
  template <class Fn>
  auto locked(bool mutates, Fn fn);
  Options opts_;
  std::unique_ptr<Inner> in_;
};

// ParseSeconds reads 30, 30s, 5m, 2h, 1d; -1 when malformed.
std::int64_t ParseSeconds(std::string_view s);

}  // namespace tellwyn::sandbox
