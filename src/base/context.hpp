// Context carries cancellation across threads, in the manner of Go's context package: one
// process-wide root is cancelled by the first SIGINT/SIGTERM, and each connection derives a child
// that its calls end with. Waiting operations learn of a cancellation through OnDone, at once.
// Deadlines are not the context's: a broker call carries its own, armed as a timer of the event
// loop it runs on, so no thread of the context's own runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tellwyn::base {

using Clock = std::chrono::steady_clock;

namespace internal {
struct ContextState;
}  // namespace internal

// Registration keeps an OnDone callback alive; destroying it removes the callback, and once the
// destructor has returned the callback is neither running nor will it run.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<internal::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::shared_ptr<internal::ContextState> state_;
  std::uint64_t id_ = 0;
};

// Context is a cheap, copyable handle. A default-made Context never ends.
class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}

  bool Done() const { return Err().has_value(); }
  // Err is empty while the context is live, else "context canceled".
  std::optional<Error> Err() const;
  // OnDone runs fn once when the context is cancelled, its own or a parent's; at once, on the
  // calling thread, if it already has ended. fn runs on the thread that cancels and must not
  // block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  std::shared_ptr<internal::ContextState> state_;
};

// CancelSource owns a derived context. Cancel ends it with "context canceled"; destroying the
// source releases it the same way (Go's deferred cancel), so a child never outlives its call.
class CancelSource {
 public:
  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept = default;
  ~CancelSource();
  const Context& context() const { return ctx_; }
  void Cancel() const;

 private:
  friend CancelSource WithCancel(const Context&);
  CancelSource() = default;
  Context ctx_;
  Registration parent_;
};

CancelSource WithCancel(const Context& parent);

}  // namespace tellwyn::base
