#include "testing/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace tellwyn::testing {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  auto [ours, peer] = MakeSocketPair();
  ASSERT_TRUE(ours.ok() && peer.ok());
  const int raw = ours.get();
  {
    Fd moved = std::move(ours);
    EXPECT_FALSE(ours.ok());
    EXPECT_TRUE(Open(raw));
  }
  EXPECT_FALSE(Open(raw));
  // With its partner closed, the peer reads the end of the stream.
  EXPECT_EQ(ReadToEnd(peer.get()), "");
  const int kept = peer.Release();
  EXPECT_FALSE(peer.ok());
  EXPECT_TRUE(Open(kept));
  ::close(kept);
}

TEST(Fd, BytesSentOnOneEndArriveAtTheOther) {
  auto sp = MakeSocketPair();
  SendAll(sp.ours.get(), "abc");
  EXPECT_EQ(Pending(sp.peer.get()), "abc");
  EXPECT_EQ(Pending(sp.peer.get()), "");
}

}  // namespace
}  // namespace tellwyn::testing
