#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/spare_nodes.hpp"

namespace tellwyn::base {
namespace internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::uint64_t nextId = 1;
  using Callbacks = std::map<std::uint64_t, std::function<void()>>;
  Callbacks callbacks;
  // Nodes of released callbacks, kept for the next ones: a connection's context takes one
  // registration per call, and would otherwise allocate a node for each.
  SpareNodes<Callbacks> spare{4};
  // Set while End runs the callbacks it took, so a Registration being released from another
  // thread can wait for them to finish.
  bool running = false;
  std::thread::id runner;

  void End(Error e) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      cbs.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

}  // namespace internal

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Registration::Release() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock lock(s->mu);
  if (auto node = s->callbacks.extract(id_)) {
    s->spare.Keep(std::move(node));
  } else if (s->running && s->runner != std::this_thread::get_id()) {
    // Taken by End, which may be running it now on another thread.
    s->cv.wait(lock, [&] { return !s->running; });
  }
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      auto id = state_->nextId++;
      state_->spare.Put(state_->callbacks, id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

CancelSource::~CancelSource() { Cancel(); }

void CancelSource::Cancel() const {
  if (ctx_.state_) ctx_.state_->End(Canceled());
}

CancelSource WithCancel(const Context& parent) {
  auto s = std::make_shared<internal::ContextState>();
  CancelSource src;
  src.ctx_ = Context(s);
  std::weak_ptr<internal::ContextState> weak = s;
  src.parent_ = parent.OnDone([weak, parent] {
    if (auto st = weak.lock()) st->End(parent.Err().value_or(Canceled()));
  });
  return src;
}

}  // namespace tellwyn::base
