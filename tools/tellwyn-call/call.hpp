// tellwyn-call: send one request to a running tellwyn-app over its Unix socket and print the
// answer, so a person can try a method by hand without writing a daemon.
#pragma once

#include <chrono>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::tools {

// Exit statuses of RunCall.
inline constexpr int kExitOk = 0;        // a reply was printed
inline constexpr int kExitAppError = 1;  // the app answered with an err envelope
inline constexpr int kExitFailure = 2;   // usage, connection or protocol failure

// ParseDuration reads a duration text such as "70s", "1m30s", "1.5s" or "500ms" (units ns, us,
// ms, s, m, h; each number needs a unit, except a lone "0").
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// FullMethodName puts "tellwyn." in front of a method name that does not start with it.
std::string FullMethodName(std::string_view name);

// RunCall is the whole program: args is the command line without the program name; `in` is read
// for the payload "-". Returns the exit status.
int RunCall(std::span<const std::string> args, std::istream& in, std::ostream& out,
            std::ostream& err);

}  // namespace tellwyn::tools
