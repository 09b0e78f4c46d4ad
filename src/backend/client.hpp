// The broker client: one signed HTTPS request per call, answered with JSON (compact, escaped as the
// envelope writer leaves it) or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/signer.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "url/url.hpp"

namespace tellwyn::loop {
class Loop;
}

namespace tellwyn::backend {

struct Config {
  std::string BaseURL;
  std::map<std::string, std::string> Headers;
  std::chrono::nanoseconds Timeout{0};  // zero selects 300 s; negative means no overall limit
  Signer Sign;
  // IdleConnTimeout closes a broker connection idle this long; zero selects 90 s. Start-up
  // leaves it at zero; tests shorten it.
  std::chrono::nanoseconds IdleConnTimeout{0};
};

// kLargeAnswer is the body size above which an answer is checked, compacted, wrapped or made into
// the error text on the client's work pool instead of on the loop that received it. A 30 MiB
// answer takes a quarter of a second of CPU, which every other call on that loop would wait for;
// one of this size about 2 ms. The usual answers, a few kilobytes, stay on their loop and cost
// no hand-off between threads.
inline constexpr std::size_t kLargeAnswer = 256 << 10;

struct ClientShared;  // the client's engine settings, its work pool and its own loop

// Client is immutable after New and safe to use from many threads at once.
struct Client {
  std::string baseURL;
  // parsedBase is baseURL parsed once by New; Do extends it instead of parsing the whole URL
  // again when the base holds no query or fragment that the path would land in.
  url::URL parsedBase;
  bool extendBase = false;
  std::map<std::string, std::string> headers;
  Signer sign;
  std::chrono::nanoseconds timeout{0};
  std::shared_ptr<ClientShared> shared;

  using Done = std::move_only_function<void(base::Result<std::string>)>;

  // Start sends one request on loop l, from l's thread (or, when l is null, on a loop of the
  // client's own), and calls done once on that loop's thread with the answer; an answer over
  // kLargeAnswer is made ready on the client's work pool meanwhile, and l kept running for it.
  // path begins with "/" and is appended to the base URL; query values that are empty are left
  // out; body is raw JSON or empty. The earlier of deadline and ctx's deadline, when there is
  // one, ends the request with "context deadline exceeded" through a timer of the loop; ctx
  // ending ends it with ctx's error.
  void Start(loop::Loop* l, const base::Context& ctx,
             std::optional<base::Clock::time_point> deadline, std::string_view method,
             std::string_view path, const std::map<std::string, std::string>& query,
             const std::map<std::string, std::string>& headers, std::string body, Done done) const;

  // Do is Start on the client's own loop, waited for.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               std::string_view path,
                               const std::map<std::string, std::string>& query,
                               const std::map<std::string, std::string>& headers,
                               std::string_view body) const;
};

base::Result<std::shared_ptr<const Client>> New(Config cfg);

}  // namespace tellwyn::backend
