/*
 * Runs ParseDuration over two tables: accepted texts with their nanosecond counts, and refused
 * texts with the exact message. Each row is traced by its input, so a failure names the text that
 * caused it.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/status_matchers.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::base {
namespace {

// The last rows touch both ends of the 64-bit range; 2562047h47m16.854775807s adds up to exactly
// INT64_MAX. In "1.0000000001s" the fraction is a tenth of a nanosecond and is cut off.
TEST(ParseDuration, ParsesGoDurationTexts) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string s;
    std::int64_t ns;
  } cases[] = {
      {"60s", 60'000'000'000},
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5s", -1'500'000'000},
      {"+2ms", 2'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"3ns", 3},
      {"4us", 4'000},
      {"5\xc2\xb5s", 5'000},
      {"6\xce\xbcs", 6'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.000000001s", 1},
      {"1.0000000001s", 1'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    auto got = ParseDuration(c.s);
    // Must be an ASSERT, since reading the count of a failed result is undefined.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->count(), c.ns);
  }
}

// A space in front is no digit and makes the duration invalid, while one behind is taken as part
// of the unit "s ". The raw strings hold \xc3 as four characters, the quoted form of the single
// byte in the input.
TEST(ParseDuration, RefusesWithTheParsersReason) {
  struct Case {
    std::string s, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"60x", R"(time: unknown unit "x" in duration "60x")"},
      {"60", R"(time: missing unit in duration "60")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xc3s", R"(time: unknown unit "\xc3s" in duration "1\xc3s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    auto got = ParseDuration(c.s);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().text, c.want);
  }
}

}  // namespace
}  // namespace tellwyn::base
