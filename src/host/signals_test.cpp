#include "host/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace tellwyn::host {
namespace {

using namespace std::chrono_literals;

sighandler_t disposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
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
    EXPECT_FALSE((*b)->context().Done());
  }
  EXPECT_EQ(disposition(SIGINT), SIG_IGN);
  EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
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
