// tellwyn-sandbox: a local stand-in for the managed broker, so people can try tellwyn-app without
// an account. It checks the signature headers of every request, keeps a small in-memory account
// per caller key (agents, numbers, contacts, conversations, calls, webhooks, a $5.00 budget) and
// answers the 52 routes with plausible JSON. Nothing is persisted and no phone service is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace httplib {
class Server;
}

namespace tellwyn::sandbox {

// UnixClock gives the current time in Unix seconds; tests hand in one they can move.
using UnixClock = std::function<std::int64_t()>;
std::int64_t WallClock();

inline constexpr std::string_view kDefaultBase = "/io.karvo.tellwyn";
// Requests signed further than this from the sandbox's clock are refused.
inline constexpr std::int64_t kMaxClockSkewSeconds = 300;

// Prices and the starting budget, in cents.
inline constexpr std::int64_t kBudgetCents = 500;
inline constexpr std::int64_t kNumberCents = 300;
inline constexpr std::int64_t kMessageCents = 1;
inline constexpr std::int64_t kCallCents = 5;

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
  std::string path;                            // percent-decoded, base path included, no query
  std::map<std::string, std::string> headers;  // X-Karvo-* headers, names as written here
  std::map<std::string, std::string> query;    // first value of each query key
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;  // JSON
};

// Sandbox is the broker's state for every caller and the route table that reads and changes it.
// Safe for concurrent use.
class Sandbox {
 public:
  explicit Sandbox(std::string base = std::string(kDefaultBase), UnixClock now = WallClock);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Handle verifies the request (401 when it does not verify), routes it (404 for a path outside
  // the base or the routes, 405 for a known path with another verb) and answers it.
  Reply Handle(const HttpRequest& req);

  const std::string& base() const { return base_; }

 private:
  struct State;
  std::string base_;
  UnixClock now_;
  std::unique_ptr<State> state_;
};

// Mount routes every request of srv to sb and logs one line per request to standard error when
// log is set.
void Mount(httplib::Server& srv, Sandbox& sb, bool log);

}  // namespace tellwyn::sandbox
