// GoogleTest matchers for std::expected<T, base::Error>: a failing assertion prints the error's
// text, so a test never needs `<< x.error().text` after its check.
//
//   ASSERT_THAT(ReadConfig(path), IsOk());
//   EXPECT_THAT(Parse("1"), IsOkAndHolds(1));
//   EXPECT_THAT(Parse("x"), HasErrorText(HasSubstr("invalid")));
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <string>

#include "base/error.hpp"

namespace tellwyn::base {
// PrintTo lets GoogleTest show an Error (and an expected holding one) as its text instead of bytes.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << e.text << "\""; }
}  // namespace tellwyn::base

namespace tellwyn::testing {

// IsOk matches an expected that holds a value; on failure it prints the error.
MATCHER(IsOk, negation ? "is an error" : "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "which is the error \"" << arg.error().text << "\"";
  return false;
}

// IsOkAndHolds matches an expected whose value matches m (a matcher or a value).
MATCHER_P(IsOkAndHolds, m,
          negation ? "is an error or holds a value that does not match"
                   : "holds a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "which is the error \"" << arg.error().text << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

// HasErrorText matches an expected that holds an error whose text matches m (a matcher or the
// exact text).
MATCHER_P(HasErrorText, m,
          "is an error whose text " + ::testing::DescribeMatcher<const std::string&>(m)) {
  if (arg.has_value()) {
    *result_listener << "which holds a value";
    return false;
  }
  *result_listener << "which is the error \"" << arg.error().text << "\" ";
  return ::testing::ExplainMatchResult(m, arg.error().text, result_listener);
}

// HasErrorCause matches an expected that holds an error with the given recognisable cause.
MATCHER_P(HasErrorCause, cause, "is an error with the expected cause") {
  if (arg.has_value()) {
    *result_listener << "which holds a value";
    return false;
  }
  *result_listener << "which is the error \"" << arg.error().text << "\"";
  return arg.error().cause == cause;
}

}  // namespace tellwyn::testing
