// Duration texts such as "60s", "1m30s" or "500ms", read the way Go's time.ParseDuration reads
// them, error messages included, so that the app's route table and the command-line client agree
// on what a duration is.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::base {

// ParseDuration reads a signed sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, ms, s, m, h), such as "300ms", "-1.5h" or "2h45m"; a lone "0" needs no unit.
// The result must fit a signed 64-bit count of nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tellwyn::base
