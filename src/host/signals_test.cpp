#include "host/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace tellwyn::host {
namespace {

using namespace std::chrono_literals;

sighandler_t disposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

bool blockedHere(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SignalBinding, EverySignalCancelsOnceAndNoneEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto b = SignalBinding::Bind(base::Context{});
    ASSERT_TRUE(b.has_value());
    const base::Context ctx = (*b)->context();
    EXPECT_FALSE(ctx.Done());
    std::promise<void> ended;
    auto reg = ctx.OnDone([&] { ended.set_value(); });
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ctx.Err()->Is(base::Cause::kCanceled));
    // Later signals are absorbed while the binding lasts.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    (*b)->Release();
  }
}

TEST(SignalBinding, ReleaseRestoresTheEarlierDispositions) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  {
    auto b = SignalBinding::Bind(base::Context{});
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(disposition(SIGTERM), SIG_IGN);
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_FALSE((*b)->context().Done());
  }
  EXPECT_EQ(disposition(SIGINT), SIG_IGN);
  EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_FALSE(blockedHere(SIGTERM));
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// A thread started before the binding does not block the signals, so the kernel may hand them to
// it; blocked everywhere else, here it must, and the handler still cancels.
TEST(SignalBinding, AThreadStartedEarlierStillDeliversTheSignal) {
  std::promise<void> release;
  std::thread earlier([done = release.get_future()]() mutable { done.wait(); });
  auto b = SignalBinding::Bind(base::Context{});
  ASSERT_TRUE(b.has_value());
  std::promise<void> ended;
  auto reg = (*b)->context().OnDone([&] { ended.set_value(); });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  release.set_value();
  earlier.join();
  (*b)->Release();
}

// A signal still held at Release is dropped rather than left to end the process once the
// disposition and the mask are restored. One raised at the binding thread itself waits on that
// thread alone, where the relay does not look, so it is surely still held.
TEST(SignalBinding, ReleaseDropsASignalStillHeld) {
  auto b = SignalBinding::Bind(base::Context{});
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(::raise(SIGTERM), 0);
  (*b)->Release();
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  EXPECT_FALSE(blockedHere(SIGTERM));
}

TEST(SignalBinding, AnEndedParentEndsTheContext) {
  auto parent = base::WithCancel(base::Context{});
  auto b = SignalBinding::Bind(parent.context());
  ASSERT_TRUE(b.has_value());
  parent.Cancel();
  EXPECT_TRUE((*b)->context().Done());
}

}  // namespace
}  // namespace tellwyn::host
