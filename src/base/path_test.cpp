/*
 * Checks Clean and Dir against tables of paths and expected results, as text alone, with no files
 * behind them.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellwyn::base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"./.././x", "../x"},
      {"/a/./b/.", "/a/b"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
    // Each expected result is itself cleaned again, so a row whose want is not in shortest form
    // fails here.
    EXPECT_EQ(Clean(c.want), c.want) << "cleaning twice changes nothing";
  }
}

// Dir cuts before it cleans: "a/b/../../../file" becomes "a/b/../../../", where a and b cancel two
// of the ".." and one is left. "a/b/" ends in an empty element, so it gives "a/b".
TEST(PathTest, Dir) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {"file", "."},
      {"/file", "/"},
      {"/a/b/file", "/a/b"},
      {"a//b/./file", "a/b"},
      {"a/b/", "a/b"},
      {"../x/file", "../x"},
      {"a/b/../../../file", ".."},
      {"//a//file", "/a"},
      {"./file", "."},
      {"a/../file", "."},
      {"/../a/file", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.want);
  }
}

}  // namespace
}  // namespace tellwyn::base
