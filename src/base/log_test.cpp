/*
 * Checks the formatted log line for fixed times and zones, then the real output by putting a pipe
 * in place of standard error.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace tellwyn::base {
namespace {

// Restores TZ after each test; had_ tells an unset variable from an empty one. LogLine calls tzset
// just once per process, so the tests call it after each change.
class LogLineTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LogLineTest, UsesLocalTimeWithZeroPaddedFields) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-03-05 07:08:09 UTC
  EXPECT_EQ(LogLine(1709622489, "tellwyn-app: listening on /s"),
            "2024/03/05 07:08:09 tellwyn-app: listening on /s\n");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC, so 07:08:09 becomes 02:08:09; three hours less crosses into the
  // previous day.
  EXPECT_EQ(LogLine(1709622489, "m"), "2024/03/05 02:08:09 m\n");
  EXPECT_EQ(LogLine(1709622489 - 3 * 3600, "m"), "2024/03/04 23:08:09 m\n");
}

TEST_F(LogLineTest, EndsInExactlyOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(LogLine(0, "a\n"), "1970/01/01 00:00:00 a\n");
  EXPECT_EQ(LogLine(0, ""), "1970/01/01 00:00:00 \n");
}

TEST(Log, WritesTheWholeLineToStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(2);
  // Descriptor 2 is put back before the checks, so that their failures are not lost in the pipe.
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  Log("tellwyn-app: hello");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(
      std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tellwyn-app: hello\n)")))
      << got;
}

}  // namespace
}  // namespace tellwyn::base
