#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tellwyn::base {

std::string LogLine(std::time_t t, std::string_view msg) {
  static std::once_flag tz;
  std::call_once(tz, [] { ::tzset(); });  // localtime_r need not read TZ by itself
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view msg) { WriteAll(2, LogLine(std::time(nullptr), msg)); }

void WriteAll(int fd, std::string_view rest) {
  // One write normally takes the whole line; the loop covers only an interrupted or short write.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tellwyn::base
