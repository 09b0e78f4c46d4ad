#include "testing/status_matchers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellwyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const base::Result<int> kOne = 1;
const base::Result<int> kBroken = base::Fail("open /x: no such file", base::Cause::kNotFound);
const base::Status kDone = {};
const base::Status kFailed = base::Fail("write: broken pipe");

// Explain runs m on v and returns what it says about v when it does not match ("" if it does).
template <class T, class M>
std::string mismatch(const M& m, const T& v) {
  ::testing::StringMatchResultListener l;
  if (::testing::Matcher<const T&>(m).MatchAndExplain(v, &l)) return "";
  return "mismatch: " + l.str();
}

TEST(StatusMatchers, MatchWhatTheyName) {
  EXPECT_THAT(kOne, IsOk());
  EXPECT_THAT(kDone, IsOk());
  EXPECT_THAT(kOne, IsOkAndHolds(1));
  EXPECT_THAT(kOne, IsOkAndHolds(::testing::Gt(0)));
  EXPECT_THAT(kBroken, HasErrorText("open /x: no such file"));
  EXPECT_THAT(kBroken, HasErrorText(StartsWith("open ")));
  EXPECT_THAT(kFailed, HasErrorText("write: broken pipe"));
  EXPECT_THAT(kBroken, HasErrorCause(base::Cause::kNotFound));
}

// The point of the matchers: a failed check says which error came back.
TEST(StatusMatchers, AFailureShowsTheErrorOrTheValue) {
  EXPECT_THAT(mismatch(IsOk(), kBroken), HasSubstr("\"open /x: no such file\""));
  EXPECT_THAT(mismatch(IsOk(), kFailed), HasSubstr("\"write: broken pipe\""));
  EXPECT_THAT(mismatch(IsOkAndHolds(1), kBroken), HasSubstr("\"open /x: no such file\""));
  EXPECT_THAT(mismatch(IsOkAndHolds(2), kOne), StartsWith("mismatch"));
  EXPECT_THAT(mismatch(HasErrorText("other"), kBroken), HasSubstr("\"open /x: no such file\""));
  EXPECT_THAT(mismatch(HasErrorText("x"), kOne), HasSubstr("holds a value"));
  EXPECT_THAT(mismatch(HasErrorCause(base::Cause::kCanceled), kBroken),
              HasSubstr("\"open /x: no such file\""));
  EXPECT_THAT(kBroken, Not(IsOk()));
}

}  // namespace
}  // namespace tellwyn::testing
