// The method table and the request loop of one connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ipc/envelope.hpp"

namespace tellwyn::ipc {

// Answer is what a handler gives back: raw JSON (empty = none) and an error (absent on success).
// A payload returned together with an error is dropped.
struct Answer {
  std::string payload;
  std::optional<base::Error> error;
  // encoded, when set, stands for payload: bytes the app wrote itself, already compact and
  // escaped exactly as the envelope writer would leave them. They go out as they are, shared
  // between replies, instead of being copied and compacted again for every call.
  std::shared_ptr<const std::string> encoded;
};

// PayloadText is the answer's payload, wherever the handler put it.
inline std::string_view PayloadText(const Answer& a) {
  return a.encoded ? std::string_view(*a.encoded) : std::string_view(a.payload);
}

using Handler = std::function<Answer(const base::Context&, const Envelope&)>;

// ErrMethodNotFound is recognised by its cause, base::Cause::kMethodNotFound.
base::Error ErrMethodNotFound();

struct Dispatcher {
  std::unordered_map<std::string, Handler> handlers;
  // Register binds method to h, replacing an earlier binding. Not safe while serving.
  void Register(const std::string& method, Handler h) { handlers[method] = std::move(h); }
};

Dispatcher NewDispatcher();

// Serve answers the requests of one connected stream fd, one at a time, until the peer closes it
// between frames (no error) or something goes wrong (the error). It does not close fd.
base::Status Serve(const base::Context& ctx, int fd, const Dispatcher& d);

// dispatchOne turns one request into its answer envelope; it never fails.
Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req);

}  // namespace tellwyn::ipc
