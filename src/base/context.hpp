// Context carries cancellation and a deadline across threads, in the manner of Go's context
// package: one process-wide root is cancelled by the first SIGINT/SIGTERM, and each broker call
// derives a child with its own deadline. Waiting operations learn of the end through OnDone, at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace tellwyn::base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
// PendingTimers is the number of deadlines waiting in the process's timer queue (for tests).
std::size_t PendingTimers();
}  // namespace detail

// Registration keeps an OnDone callback alive; destroying it removes the callback, and once the
// destructor has returned the callback is neither running nor will it run.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Release(); }
  void Release();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

// Context is a cheap, copyable handle. A default-made Context never ends.
class Context {
 public:
  Context() = default;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

  bool Done() const { return Err().has_value(); }
  // Err is empty while the context is live, else "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // OnDone runs fn once when the context ends; at once, on the calling thread, if it already has.
  // fn runs on the thread that ends the context and must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  // WaitFor blocks until the context ends or the timeout passes; returns whether it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  friend class CancelSource;
  std::shared_ptr<detail::ContextState> state_;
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
  friend CancelSource WithDeadline(const Context&, Clock::time_point);
  CancelSource() = default;
  Context ctx_;
  Registration parent_;
};

CancelSource WithCancel(const Context& parent);
CancelSource WithDeadline(const Context& parent, Clock::time_point deadline);
CancelSource WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace tellwyn::base
