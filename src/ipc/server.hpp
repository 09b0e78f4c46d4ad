// The method table and the request loop of one connection, run by an event loop: a connection
// reads one request, waits for its answer without reading further, writes the reply without
// blocking the loop, and only then reads the next request.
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

namespace tellwyn::loop {
class Loop;
}

namespace tellwyn::ipc {

// Answer is what a handler gives back: raw JSON (empty = none) and an error (absent on success).
// A payload returned together with an error is dropped.
struct Answer {
  std::string payload;
  std::optional<base::Error> error;
  // encoded, when set, stands for payload: bytes already compact and escaped exactly as the
  // envelope writer would leave them (written by the app itself, or compacted where they came
  // in). They go out as they are, possibly shared between replies, not compacted again.
  std::shared_ptr<const std::string> encoded;
};

// PayloadText is the answer's payload, wherever the handler put it.
inline std::string_view PayloadText(const Answer& a) {
  return a.encoded ? std::string_view(*a.encoded) : std::string_view(a.payload);
}

// Call is what a handler knows besides the request itself.
struct Call {
  // ctx ends when the process stops, or when the caller has closed its connection while the
  // call was in flight (nobody is left to read the answer).
  base::Context ctx;
  loop::Loop* loop = nullptr;  // the loop the request came in on; null outside any loop
};

// Respond takes a handler's answer, once, on any thread; the connection resumes on its own loop.
// One destroyed without being called answers with an error, so a request is never left hanging.
class Respond {
 public:
  using Fn = std::move_only_function<void(Answer)>;
  Respond() = default;
  explicit Respond(Fn fn) : fn_(std::move(fn)) {}
  Respond(Respond&&) noexcept = default;
  Respond& operator=(Respond&& o) noexcept;
  ~Respond();
  void operator()(Answer a);

 private:
  Fn fn_;
};

// Handler answers one request through respond, now or later. It runs on the request's loop and
// must not block it: waiting on the disk or another process belongs on a work pool.
using Handler = std::function<void(const Call&, const Envelope&, Respond)>;
// InlineHandler answers at once, on the loop; for quick work that never waits.
using InlineHandler = std::function<Answer(const base::Context&, const Envelope&)>;
Handler Inline(InlineHandler h);

// ErrMethodNotFound is recognised by its cause, base::Cause::kMethodNotFound.
base::Error ErrMethodNotFound();

struct Dispatcher {
  std::unordered_map<std::string, Handler> handlers;
  // Register binds method to h, replacing an earlier binding. Not safe while serving.
  void Register(const std::string& method, Handler h) { handlers[method] = std::move(h); }
  void Register(const std::string& method, InlineHandler h) {
    handlers[method] = Inline(std::move(h));
  }
};

Dispatcher NewDispatcher();

// Attach serves the requests of the stream fd on loop l (from l's thread), until the peer closes
// it between frames (no error) or something goes wrong (the error); then it closes fd and calls
// closed on l's thread. fd must be non-blocking. The connection holds the loop while it lives.
void Attach(loop::Loop& l, int fd, base::Context ctx, std::shared_ptr<const Dispatcher> d,
            std::move_only_function<void(base::Status)> closed);

// Serve answers the requests of one connected stream fd on the calling thread, the way Attach
// does, and returns when the connection ends. It does not close fd.
base::Status Serve(const base::Context& ctx, int fd, const Dispatcher& d);

// CallAndWait runs h outside any loop and waits for its answer.
Answer CallAndWait(const Handler& h, const base::Context& ctx, const Envelope& req);

namespace internal {
// dispatchOne turns one request into its answer envelope, waiting for it; it never fails.
Envelope dispatchOne(const base::Context& ctx, const Dispatcher& d, const Envelope& req);
}  // namespace internal

}  // namespace tellwyn::ipc
