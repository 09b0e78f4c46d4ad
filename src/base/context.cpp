#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/spare_nodes.hpp"

namespace tellwyn::base {
namespace detail {

void RemoveTimer(std::pair<Clock::time_point, std::uint64_t> key);

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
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
  // Where the deadline waits in the timer queue, once queued.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> timerKey;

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
    std::optional<std::pair<Clock::time_point, std::uint64_t>> timer;
    {
      std::lock_guard lock(mu);
      running = false;
      timer = timerKey;
    }
    cv.notify_all();
    // A call that ends before its deadline takes its timer along, so a busy process does not
    // carry one queued timer per finished call until each would have fired.
    if (timer) RemoveTimer(*timer);
  }
};

namespace {

// One thread fires every deadline in the process; it sleeps until the earliest one.
class Timers {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: the thread may outlive static teardown
    return *t;
  }
  Key Add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    Key key;
    {
      std::lock_guard lock(mu_);
      key = Key{at, nextId_++};
      queue_.emplace(key, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
    return key;
  }
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    queue_.erase(key);
  }
  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // wait_until reads its time point again after waking, when a finished call may already
      // have erased this node: wait on a copy.
      const Clock::time_point at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->End(DeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  std::uint64_t nextId_ = 1;
  bool started_ = false;
};

}  // namespace

void RemoveTimer(std::pair<Clock::time_point, std::uint64_t> key) { Timers::Get().Remove(key); }
std::size_t PendingTimers() { return Timers::Get().Pending(); }

}  // namespace detail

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
  if (state_->err) return state_->err;
  // The timer thread may lag behind the clock by a little; the clock is the truth.
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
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

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  lock.unlock();
  return Done();
}

CancelSource::~CancelSource() { Cancel(); }

void CancelSource::Cancel() const {
  if (ctx_.state_) ctx_.state_->End(Canceled());
}

CancelSource WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

CancelSource WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<detail::ContextState>();
  auto pd = parent.Deadline();
  if (deadline != Clock::time_point::max() || pd) {
    auto d = deadline;
    if (pd && *pd < d) d = *pd;
    s->deadline = d;
  }
  CancelSource src;
  src.ctx_ = Context(s);
  std::weak_ptr<detail::ContextState> weak = s;
  src.parent_ = parent.OnDone([weak, parent] {
    if (auto st = weak.lock()) st->End(parent.Err().value_or(Canceled()));
  });
  if (s->deadline && !s->err) {
    auto key = detail::Timers::Get().Add(*s->deadline, weak);
    std::lock_guard lock(s->mu);
    if (s->err) {
      detail::RemoveTimer(key);  // ended while the timer was being queued
    } else {
      s->timerKey = key;
    }
  }
  return src;
}

CancelSource WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace tellwyn::base
