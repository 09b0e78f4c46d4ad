/*
 * Checks descriptor ownership and the byte movers on real socket pairs, asking the kernel whether
 * a raw descriptor number is still open.
 */
#include "testing/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace tellwyn::testing {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  auto [ours, peer] = MakeSocketPair();
  ASSERT_TRUE(ours.Ok() && peer.Ok());
  const int raw = ours.Get();
  {
    Fd moved = std::move(ours);
    EXPECT_FALSE(ours.Ok());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
  // With its partner closed, the peer reads the end of the stream.
  EXPECT_EQ(ReadToEnd(peer.Get()), "");
  // Release gives up ownership without closing, so the test closes kept itself.
  const int kept = peer.Release();
  EXPECT_FALSE(peer.Ok());
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(Fd, BytesSentOnOneEndArriveAtTheOther) {
  auto sp = MakeSocketPair();
  SendAll(sp.ours.Get(), "abc");
  EXPECT_EQ(Pending(sp.peer.Get()), "abc");
  // The first call drained the socket; with ours still open, ReadToEnd would block here.
  EXPECT_EQ(Pending(sp.peer.Get()), "");
}

}  // namespace
}  // namespace tellwyn::testing
