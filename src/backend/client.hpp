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

// Request is one call to the broker as Client::Start takes it.
struct Request {
  // loop is the loop the request runs on, and Start is called on its thread; null: a loop of the
  // client's own, from any thread.
  loop::Loop* loop = nullptr;
  base::Context ctx;
  // deadline, when there is one, ends the request with "context deadline exceeded" through a
  // timer of the loop.
  std::optional<base::Clock::time_point> deadline;
  std::string_view method;
  // path begins with "/" and is appended to the base URL.
  std::string_view path;
  // query values that are empty are left out; so are headers with an empty value.
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string body;  // raw JSON or empty
};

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

  // Start sends r and calls done once, on the thread of the loop r runs on, with the answer; an
  // answer over kLargeAnswer is made ready on the client's work pool meanwhile, and the loop kept
  // running for it. r.ctx ending ends the request with its error. The method and path views are
  // read before Start returns.
  void Start(Request r, Done done) const;

  // Do is Start on the client's own loop, waited for.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               std::string_view path,
                               const std::map<std::string, std::string>& query,
                               const std::map<std::string, std::string>& headers,
                               std::string_view body) const;
};

base::Result<std::shared_ptr<const Client>> New(Config cfg);

}  // namespace tellwyn::backend
