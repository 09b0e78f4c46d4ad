#include "loop/loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fd.hpp"

namespace tellwyn::loop {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::MakeSocketPair;
using ::tellwyn::testing::SendAll;

std::unique_ptr<Loop> newLoop() {
  auto l = Loop::New();
  EXPECT_TRUE(l.has_value());
  return l ? std::move(*l) : nullptr;
}

TEST(Loop, PostedTasksRunInOrderOnTheLoopThread) {
  auto t = Thread::Start();
  ASSERT_TRUE(t.has_value());
  Loop& l = (*t)->loop();
  EXPECT_FALSE(l.InLoop());
  std::vector<int> seen;
  std::promise<void> done;
  std::vector<std::thread> posters;
  // One poster's tasks keep their order, whatever the others do at the same time.
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 100; ++i) {
        l.Post([&, p, i] {
          EXPECT_TRUE(l.InLoop());
          if (p == 0) seen.push_back(i);
        });
      }
    });
  }
  for (auto& th : posters) th.join();
  l.Post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Loop, TimersFireInTimeOrderAndCancelledOnesNever) {
  auto l = newLoop();
  ASSERT_TRUE(l);
  std::vector<std::string> fired;
  const auto now = Clock::now();
  l->At(now + 30ms, [&] { fired.push_back("30"); });
  TimerId cancelled = l->At(now + 10ms, [&] { fired.push_back("cancelled"); });
  l->At(now + 20ms, [&] {
    fired.push_back("20");
    // A timer set from a timer for a moment already past runs on the next turn, not never.
    l->At(Clock::now() - 1ms, [&] { fired.push_back("past"); });
  });
  l->At(now - 5ms, [&] { fired.push_back("due"); });
  l->Cancel(cancelled);
  l->At(now + 60ms, [&] { l->Stop(); });
  l->Run();
  EXPECT_EQ(fired, (std::vector<std::string>{"due", "20", "past", "30"}));
  EXPECT_GE(Clock::now() - now, 60ms);
}

TEST(Loop, ReusedTimersKeepTheirOrderAndLetGoOfWhatTheyHeld) {
  auto l = newLoop();
  ASSERT_TRUE(l);
  // Round one leaves room behind: timers that fire on the first turn, and timers cancelled.
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) l->At(Clock::now() - 1ms, [] {});
  std::vector<TimerId> cancelled;
  for (int i = 0; i < 3; ++i) cancelled.push_back(l->At(Clock::now() + 1h, [held] {}));
  EXPECT_EQ(held.use_count(), 4);
  for (TimerId id : cancelled) l->Cancel(id);
  // What a cancelled timer held goes at once, not when its room is used again.
  EXPECT_EQ(held.use_count(), 1);

  // Round two runs in that room: still in time order, and an old id cancels nothing new.
  std::vector<int> fired;
  l->At(Clock::now() + 10ms, [&] {
    const auto now = Clock::now();
    for (int i = 5; i >= 1; --i) l->At(now + i * 5ms, [&fired, i] { fired.push_back(i); });
    l->Cancel(cancelled[0]);
    l->At(now + 40ms, [&] { l->Stop(); });
  });
  l->Run();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Loop, WatchedDescriptorsReportAndMayUnwatchThemselves) {
  auto l = newLoop();
  ASSERT_TRUE(l);
  auto a = MakeSocketPair();
  auto b = MakeSocketPair();
  std::vector<std::string> got;
  auto reader = [&](int fd, std::string name) {
    return [&, fd, name](std::uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      char buf[16];
      ssize_t n = ::read(fd, buf, sizeof buf);
      got.push_back(name + ":" + std::string(buf, n > 0 ? n : 0));
      // Unwatching itself from inside its own callback must be safe.
      l->Unwatch(fd);
      if (got.size() == 2) l->Stop();
    };
  };
  ASSERT_TRUE(l->Watch(a.ours.Get(), EPOLLIN, reader(a.ours.Get(), "a")));
  ASSERT_TRUE(l->Watch(b.ours.Get(), EPOLLIN, reader(b.ours.Get(), "b")));
  SendAll(a.peer.Get(), "x");
  SendAll(b.peer.Get(), "y");
  l->Run();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a:x", "b:y"}));
  // Unwatched descriptors stay quiet.
  SendAll(a.peer.Get(), "z");
  l->At(Clock::now() + 20ms, [&] { l->Stop(); });
  l->Run();
  EXPECT_EQ(got.size(), 2u);
}

TEST(Loop, StopWhenIdleWaitsForWhatHoldsTheLoop) {
  auto l = newLoop();
  ASSERT_TRUE(l);
  bool released = false;
  l->Hold();
  l->At(Clock::now() + 30ms, [&] {
    released = true;
    l->Release();
  });
  l->StopWhenIdle();
  l->Run();
  EXPECT_TRUE(released);
}

TEST(Loop, LocalsGoBeforeTheLoopAndCanStillUseIt) {
  struct Local {
    Loop* loop;
    TimerId timer;
    bool* destroyed;
    ~Local() {
      loop->Cancel(timer);  // the loop is still whole here
      *destroyed = true;
    }
  };
  bool destroyed = false;
  int made = 0;
  {
    auto l = newLoop();
    ASSERT_TRUE(l);
    Loop* raw = l.get();
    auto make = [&]() -> std::shared_ptr<Local> {
      ++made;
      return std::make_shared<Local>(Local{raw, raw->At(Clock::now() + 1h, [] {}), &destroyed});
    };
    Local* first = l->Local<Local>(7, make);
    EXPECT_EQ(l->Local<Local>(7, make), first);
    EXPECT_EQ(l->Local<Local>(8, [] { return std::shared_ptr<Local>(); }), nullptr);
  }
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(destroyed);
}

TEST(WorkPool, RunsEverythingSubmittedBeforeItGoes) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(WorkPool, MayBeDestroyedByItsOwnLastTask) {
  // The last owner of a pool can be a capture of one of its own tasks: the pool must not wait
  // for the thread that is destroying it.
  auto pool = std::make_shared<WorkPool>(1);
  std::promise<void> done;
  std::promise<void> ownerGone;
  auto finished = done.get_future();
  pool->Submit([keep = pool, gone = ownerGone.get_future(), &done]() mutable {
    gone.wait();
    keep.reset();
    done.set_value();
  });
  pool.reset();
  ownerGone.set_value();
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tellwyn::loop
