/*
 * Turns one epoll instance into a serial executor, and adds a thread pool for work that would
 * block it. Run repeats one turn: posted tasks, due timers, dropping retired callbacks, choosing a
 * wait, then dispatching one batch of descriptor events. Other threads reach the loop through
 * state under mu_ plus an eventfd that interrupts the wait; watchers, timers and locals take no
 * lock. The pool's threads share ownership of its queue, so the queue can outlive the pool.
 */
#include "loop/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>

namespace tellwyn::loop {

namespace {

constexpr int kBatch = 64;

// The high half holds the generation and the low half the descriptor: pack(3, 7) is 0x300000007.
// Going through uint32_t keeps a sign extension out of the generation.
std::uint64_t pack(std::uint32_t generation, int fd) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

std::uint64_t NextKey() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

base::Result<std::unique_ptr<Loop>> Loop::New() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Fail(base::Wrap("epoll_create1", base::ErrnoError(errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(ep);
    return base::Fail(base::Wrap("eventfd", base::ErrnoError(err)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Generation 0 marks the wake descriptor, as watcher generations start at 1.
  ev.data.u64 = pack(0, wake);
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int err = errno;
    ::close(wake);
    ::close(ep);
    return base::Fail(base::Wrap("epoll_ctl", base::ErrnoError(err)));
  }
  return std::unique_ptr<Loop>(new Loop(ep, wake));
}

Loop::Loop(int epfd, int wakefd) : epfd_(epfd), wakefd_(wakefd) {}

Loop::~Loop() {
  // A local (an engine with open connections) lets go of its descriptors and timers as it goes.
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Destroying a local may cancel timers or unwatch descriptors, so timers_, watchers_ and epfd_
  // must still be there. With owner_ set above, InLoop is true for it on the destroying thread.
  locals_.clear();
  timers_.clear();
  retired_.clear();
  watchers_.clear();
  {
    std::lock_guard lock(mu_);
    posted_.clear();
  }
  ::close(wakefd_);
  ::close(epfd_);
}

void Loop::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  wakeLocked();
}

void Loop::StopWhenIdle() {
  std::lock_guard lock(mu_);
  stopWhenIdle_ = true;
  wakeLocked();
}

void Loop::Post(Task t) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(t));
  wakeLocked();
}

// wakeLocked wakes the loop once per batch of posts. The write happens under the lock: the loop
// decides to end under the same lock, so it never closes the descriptor under a writer.
void Loop::wakeLocked() {
  // Until runTasks clears the flag, later posts and stops need no write: the loop takes mu_ again
  // before its next wait and sees them there.
  if (wakePending_) return;
  wakePending_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakefd_, &one, sizeof one);
}

base::Status Loop::Watch(int fd, std::uint32_t events, IoCallback cb) {
  if (fd < 0) return base::Fail(base::ErrnoError(EBADF));
  if (static_cast<std::size_t>(fd) >= watchers_.size()) watchers_.resize(fd + 1);
  Watcher& w = watchers_[fd];
  if (w.active) retired_.push_back(std::move(w.cb));
  // A fresh generation even for the same descriptor, so events already fetched for the previous
  // callback no longer match.
  w.generation = nextGeneration_++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(w.generation, fd);
  int op = w.active ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epfd_, op, fd, &ev) != 0) {
    int err = errno;
    w.active = false;
    return base::Fail(base::Wrap("epoll_ctl", base::ErrnoError(err)));
  }
  w.active = true;
  w.cb = std::move(cb);
  return {};
}

base::Status Loop::Rewatch(int fd, std::uint32_t events) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watchers_.size() || !watchers_[fd].active) {
    return base::Fail(base::ErrnoError(EBADF));
  }
  epoll_event ev{};
  ev.events = events;
  // Keeps the generation and callback, so an event already fetched in this batch is still
  // delivered.
  ev.data.u64 = pack(watchers_[fd].generation, fd);
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
    return base::Fail(base::Wrap("epoll_ctl", base::ErrnoError(errno)));
  }
  return {};
}

void Loop::Unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= watchers_.size()) return;
  Watcher& w = watchers_[fd];
  if (!w.active) return;
  // Fails harmlessly when the descriptor is closed already (the kernel dropped it then).
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  w.active = false;
  w.generation = 0;
  // The callback may be the one running now: it dies after the batch, not under itself.
  retired_.push_back(std::move(w.cb));
}

TimerId Loop::At(Clock::time_point when, Task fn) {
  // seq starts at 1, so the id tests true; it also orders timers set for the same moment.
  const TimerId id{when, nextTimer_++};
  spareTimers_.Put(timers_, {when, id.seq}, std::move(fn));
  return id;
}

void Loop::Cancel(TimerId id) {
  // A timer that has fired or was cancelled already extracts nothing.
  if (id) spareTimers_.Keep(timers_.extract(std::make_pair(id.when, id.seq)));
}

void Loop::runTasks() {
  {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    if (posted_.empty()) return;
    // The lock covers only the swap, so a running task can Post; what it posts lands in posted_
    // and waits for the next turn.
    runnable_.swap(posted_);
  }
  for (auto& t : runnable_) t();
  runnable_.clear();
}

void Loop::runDueTimers() {
  // Read once per pass: a callback's new timer runs in this pass only if its time is not after
  // this moment.
  const auto now = Clock::now();
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > now) break;
    // Taken out before it runs, so a callback that cancels its own id finds nothing.
    auto node = timers_.extract(it);
    Task fn = std::move(node.mapped());
    spareTimers_.Keep(std::move(node));
    fn();
  }
}

int Loop::waitMs() const {
  if (timers_.empty()) return -1;
  auto left = timers_.begin()->first.first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up so the wait doesn't end just short of the timer: 1.2 ms left waits 2 ms, where 1 ms
  // would leave 0.2 ms and another turn. The 60 s cap keeps the value within int; a timer an hour
  // away just takes more turns.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

void Loop::Run() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  epoll_event events[kBatch];
  for (;;) {
    runTasks();
    runDueTimers();
    retired_.clear();
    int wait = waitMs();
    {
      std::lock_guard lock(mu_);
      // Pending timers don't delay an idle stop, only holds and posted tasks do. Stop waits for
      // neither.
      if (stop_ || (stopWhenIdle_ && holds_ == 0 && posted_.empty())) break;
      // Tasks posted during this turn must not wait, but descriptors still get polled.
      if (!posted_.empty()) wait = 0;
    }
    int n = ::epoll_wait(epfd_, events, kBatch, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // only a broken epoll descriptor gets here
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[i].data.u64;
      const int fd = static_cast<int>(data & 0xffffffffu);
      if (fd == wakefd_ && (data >> 32) == 0) {
        std::uint64_t count;
        // Resets the counter; left unread, it would make each epoll_wait return at once.
        [[maybe_unused]] auto r = ::read(wakefd_, &count, sizeof count);
        continue;
      }
      if (static_cast<std::size_t>(fd) >= watchers_.size()) continue;
      Watcher& w = watchers_[fd];
      // An earlier callback in this batch may have unwatched the descriptor or watched it anew. If
      // 7 went from generation 3 to 4, an event still carrying 3 is dropped.
      if (!w.active || w.generation != (data >> 32)) continue;
      w.cb(events[i].events);
    }
  }
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
}

base::Result<std::unique_ptr<Thread>> Thread::Start() {
  auto l = Loop::New();
  if (!l) return base::Fail(l.error());
  return std::unique_ptr<Thread>(new Thread(std::move(*l)));
}

Thread::Thread(std::unique_ptr<Loop> l) : loop_(std::move(l)) {
  thread_ = std::thread([l = loop_.get()] { l->Run(); });
}

Thread::~Thread() {
  loop_->Stop();
  // The loop may be destroyed only after Run has returned on its thread.
  thread_.join();
  loop_.reset();
}

struct WorkPool::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;
  int idle = 0;  // threads waiting for work
  bool stop = false;

  void Work() {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu);
        ++idle;
        cv.wait(lock, [&] { return stop || !tasks.empty(); });
        --idle;
        // An empty queue here means stop is set; until then threads keep draining, so queued work
        // runs even after stop.
        if (tasks.empty()) return;
        t = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs without mu held: the task may submit more work, or drop the last owner of the pool,
      // whose destructor locks mu.
      t();
    }
  }
};

WorkPool::WorkPool(int maxThreads)
    : queue_(std::make_shared<Queue>()), maxThreads_(std::max(1, maxThreads)) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->stop = true;
  }
  queue_->cv.notify_all();
  std::lock_guard lock(threadsMu_);
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// The size is compared rather than just idle threads, since a notified thread counts as idle until
// it takes its task. With one idle thread and two queued tasks, 1 < 2 asks for another thread.
void WorkPool::Submit(Task t) {
  bool grow;
  {
    std::lock_guard lock(queue_->mu);
    queue_->tasks.push_back(std::move(t));
    // A waiting thread takes it; with none waiting, one more is started while there is room.
    grow = queue_->idle < static_cast<int>(queue_->tasks.size());
  }
  queue_->cv.notify_one();
  if (!grow) return;
  std::lock_guard lock(threadsMu_);
  if (static_cast<int>(threads_.size()) >= maxThreads_) return;
  try {
    // The thread holds its own reference to the queue, which a detached thread still needs once
    // the pool is gone.
    threads_.emplace_back([q = queue_] { q->Work(); });
  } catch (const std::system_error&) {
    // The threads already there take the work in turn.
  }
}

}  // namespace tellwyn::loop
