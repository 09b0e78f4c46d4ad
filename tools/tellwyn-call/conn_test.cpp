/*
 * Checks the rule that decides, by user ids alone, whether a client may talk to the process behind
 * a socket; no connection is opened.
 */
#include "conn.hpp"

#include <gtest/gtest.h>

namespace tellwyn::tools {
namespace {

TEST(ConnTest, OnlyTheSameUserOrRootIsTrusted) {
  struct Case {
    uid_t peer, self;
    bool trusted;
  };
  // Root is accepted as the peer, not as a privilege of the client: with {65534, 0} the client is
  // root and is still refused.
  const Case cases[] = {
      {1000, 1000, true},  {0, 1000, true},   {0, 0, true},
      {1001, 1000, false}, {65534, 0, false}, {1000, 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "peer " << c.peer << ", self " << c.self);
    auto st = CheckPeer("/s/app.sock", c.peer, c.self);
    EXPECT_EQ(st.has_value(), c.trusted);
    if (!c.trusted) {
      EXPECT_EQ(st.error().text, "connect /s/app.sock: the app listening there runs as uid " +
                                     std::to_string(c.peer) + ", not as this user (uid " +
                                     std::to_string(c.self) + ") or root; nothing was sent");
    }
  }
}

}  // namespace
}  // namespace tellwyn::tools
