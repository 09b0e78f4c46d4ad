/*
 * Runs a table of names through the copying form, which also exercises the in-place one it calls.
 */
#include "backend/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellwyn::backend {
namespace {

TEST(CanonicalHeaderKey, UpperAfterDashLowerElsewhere) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-karvo-caller", "X-Karvo-Caller"},
      {"ACCEPT", "Accept"},
      {"content-TYPE", "Content-Type"},
      {"x--y", "X--Y"},
      {"a1-2b", "A1-2b"},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"", ""},
  };
  // A mismatch prints its input and the loop goes on, so one run shows every failing case.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tellwyn::backend
