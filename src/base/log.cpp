#include "base/log.hpp"

#include <cstdio>
#include <mutex>

#include "base/fs.hpp"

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

// One write normally takes the whole line; a failed write has nowhere to be reported.
void Log(std::string_view msg) { WriteAll(2, LogLine(std::time(nullptr), msg)); }

}  // namespace tellwyn::base
