// An event loop: one thread waits in epoll for its descriptors, its timers and the tasks other
// threads hand it, and runs their callbacks one at a time. What a loop owns is touched only on its
// thread, so nothing it runs needs a lock; Post, Stop and StopWhenIdle are the ways in from other
// threads. A request that is read, sent to the broker, answered and written on one loop costs no
// hand-off between threads, which on a virtual machine costs more than the work itself.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/spare_nodes.hpp"

namespace tellwyn::loop {

using Clock = std::chrono::steady_clock;
using Task = std::move_only_function<void()>;
// IoCallback receives the epoll event bits of its descriptor.
using IoCallback = std::move_only_function<void(std::uint32_t events)>;
// TimerId names a timer that At set; it carries the timer's time, by which the loop finds it.
// A default TimerId names no timer.
struct TimerId {
  Clock::time_point when{};
  std::uint64_t seq = 0;
  explicit operator bool() const { return seq != 0; }
};

class Loop {
 public:
  static base::Result<std::unique_ptr<Loop>> New();
  // The loop's locals go first, while their descriptors and timers can still be let go of.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Run runs callbacks on the calling thread until Stop, or until StopWhenIdle and nothing holds
  // the loop.
  void Run();
  // Stop, StopWhenIdle and Post may be called from any thread.
  void Stop();
  void StopWhenIdle();
  // Post runs t on the loop's thread soon, after what it is running now.
  void Post(Task t);
  // InLoop says whether the caller is the thread running the loop.
  bool InLoop() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // The rest is for the loop's own thread (or before Run starts).

  // Watch calls cb with the events of fd until Unwatch, which comes before fd is closed. A
  // callback may unwatch its own descriptor.
  base::Status Watch(int fd, std::uint32_t events, IoCallback cb);
  base::Status Rewatch(int fd, std::uint32_t events);
  void Unwatch(int fd);

  // At runs fn once at `when` (at once, in this turn, if it has passed) unless cancelled first.
  TimerId At(Clock::time_point when, Task fn);
  void Cancel(TimerId id);

  // Hold and Release count what keeps the loop running after StopWhenIdle (open connections).
  void Hold() { ++holds_; }
  void Release() { --holds_; }

  // Local is the loop's own T for key (one broker engine per client and loop), made by make()
  // on first use and destroyed with the loop, before anything else it owns; null when make()
  // gave nothing (it is asked again next time).
  template <class T, class Make>
  T* Local(std::uint64_t key, Make&& make) {
    auto it = locals_.find(key);
    if (it == locals_.end()) {
      std::shared_ptr<T> made = make();
      if (!made) return nullptr;
      it = locals_.emplace(key, std::move(made)).first;
    }
    return static_cast<T*>(it->second.get());
  }

 private:
  Loop(int epfd, int wakefd);
  struct Watcher {
    std::uint32_t generation = 0;
    bool active = false;
    IoCallback cb;
  };
  // Timers in the order they fire, by time and then by the order they were set.
  using Timers = std::map<std::pair<Clock::time_point, std::uint64_t>, Task>;
  void runTasks();
  void wakeLocked();
  void runDueTimers();
  int waitMs() const;

  const int epfd_;
  const int wakefd_;
  std::atomic<std::thread::id> owner_{};

  std::mutex mu_;
  std::vector<Task> posted_;
  bool wakePending_ = false;
  bool stop_ = false;
  bool stopWhenIdle_ = false;

  // Indexed by descriptor; the generation in each epoll event tells a descriptor's current
  // watcher from an earlier one that used the same number within one batch of events.
  std::vector<Watcher> watchers_;
  std::uint32_t nextGeneration_ = 1;
  std::vector<IoCallback> retired_;  // callbacks unwatched while a batch runs

  Timers timers_;
  std::uint64_t nextTimer_ = 1;
  // The nodes of timers that fired or were cancelled, kept for the next ones: a busy loop sets
  // and clears a few timers per request, which then cost no allocation. A loop rarely has more
  // than 64 timers.
  base::SpareNodes<Timers> spareTimers_{64};
  std::vector<Task> runnable_;  // the batch of posted tasks being run, its room kept

  int holds_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> locals_;
};

// Thread is a loop running on a thread of its own, stopped and joined when destroyed.
class Thread {
 public:
  static base::Result<std::unique_ptr<Thread>> Start();
  ~Thread();
  Loop& loop() { return *loop_; }

 private:
  explicit Thread(std::unique_ptr<Loop> l);
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// WorkPool runs blocking work (disk reads, locks, fsync) off the loops, on threads of its own that
// it starts as work arrives, up to maxThreads. Destroying it lets the queued work finish; it waits
// for its threads unless it is destroyed by one of them (the last owner may be a task's capture),
// which then ends on its own.
class WorkPool {
 public:
  explicit WorkPool(int maxThreads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  void Submit(Task t);

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  const int maxThreads_;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
};

// NextKey is a process-unique key for Loop::Local.
std::uint64_t NextKey();

}  // namespace tellwyn::loop
