// The process log: one line per message on standard error, "YYYY/MM/DD HH:MM:SS message", local
// time, no levels. Connection threads log concurrently, so each line goes out in one write(2).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tellwyn::base {

// LogLine formats msg as it would be logged at time t (local time), ending in exactly one line
// feed: one is added unless msg already ends in one.
std::string LogLine(std::time_t t, std::string_view msg);

// Log writes LogLine(now, msg) to file descriptor 2.
void Log(std::string_view msg);

}  // namespace tellwyn::base
