/*
 * Exercises cancellation through the public handles: WithCancel derives a context, and Cancel, a
 * cancelled ancestor or the end of the source finishes it, while counters and flags in the
 * callbacks show what ran. Each Registration is kept in a variable as long as its callback is
 * expected, because destroying it removes the callback.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tellwyn::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelEndsChildAndRunsCallbacksOnce) {
  auto src = WithCancel(Context{});
  std::atomic<int> calls = 0;
  auto reg = src.context().OnDone([&] { ++calls; });
  src.Cancel();
  src.Cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(src.context().Err().has_value());
  EXPECT_EQ(src.context().Err()->text, "context canceled");
  EXPECT_TRUE(src.context().Err()->Is(Cause::kCanceled));
  // Registering on an ended context runs the callback at once.
  auto late = src.context().OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ParentCancellationReachesGrandchild) {
  auto root = WithCancel(Context{});
  auto mid = WithCancel(root.context());
  auto child = WithCancel(mid.context());
  std::atomic<bool> woke = false;
  std::promise<void> ended;
  // The callback runs on thread t, so the promise carries the news back. woke and ended are
  // declared before reg, hence destroyed after it, and a second run would make set_value throw.
  auto reg = child.context().OnDone([&] {
    woke = true;
    ended.set_value();
  });
  std::thread t([&] { root.Cancel(); });
  // The time limit turns a lost cancellation into a failed check.
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(child.context().Err()->text, "context canceled");
}

TEST(Context, ReleasedRegistrationNeverRuns) {
  auto src = WithCancel(Context{});
  bool ran = false;
  {
    auto reg = src.context().OnDone([&] { ran = true; });
  }
  src.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, RegistrationsAfterReleasedOnesRunOnceAndReleasedOnesHoldNothing) {
  auto src = WithCancel(Context{});
  auto held = std::make_shared<int>(0);
  int ran = 0;
  // More released registrations than the context keeps room for, so that the later ones take
  // the places of earlier ones.
  for (int i = 0; i < 10; ++i) {
    // reg dies on each turn and must take its copy of held with it; adding 100 would make a stray
    // run stand out.
    auto reg = src.context().OnDone([&ran, held] { ran += 100; });
  }
  EXPECT_EQ(held.use_count(), 1);
  std::vector<Registration> live;
  for (int i = 0; i < 3; ++i) live.push_back(src.context().OnDone([&ran] { ++ran; }));
  // Three live callbacks less this one leave two to run.
  live[1].Release();
  src.Cancel();
  EXPECT_EQ(ran, 2);
}

TEST(Context, DestroyingSourceCancelsItsContext) {
  Context kept;
  {
    auto src = WithCancel(Context{});
    // The copy shares the source's state and outlives the source.
    kept = src.context();
  }
  EXPECT_TRUE(kept.Done());
}

TEST(Error, WrapKeepsCause) {
  auto e = Wrap("ipc serve: read", Wrap("ipc: read body", EndOfStream()));
  EXPECT_EQ(e.text, "ipc serve: read: ipc: read body: EOF");
  EXPECT_TRUE(e.Is(Cause::kEndOfStream));
}

}  // namespace
}  // namespace tellwyn::base
