// What an answer means to a script: the exit statuses of tellwyn-call and how an app error text
// maps onto them. The broker's HTTP status reaches the client only inside the app's error text
// ("backend: GET /v1/agents/x -> 404: not found"), so it is read back from there.
#pragma once

#include <string>
#include <string_view>

namespace tellwyn::tools {

inline constexpr int kExitOk = 0;          // the answer was a reply
inline constexpr int kExitAppError = 1;    // the app answered with an error not from the broker
inline constexpr int kExitFailure = 2;     // usage, connection, protocol or time-out failure
inline constexpr int kExitRetryLater = 3;  // the broker answered 429: the same call may pass later
inline constexpr int kExitBroker4xx = 4;   // the broker answered with a 4xx status
inline constexpr int kExitBroker5xx = 5;   // the broker answered with a 5xx status

struct AppErrorClass {
  int exit = kExitAppError;
  int httpStatus = 0;  // the broker's status, 0 when the error did not come from one
};

// ClassifyAppError reads an err envelope's text: "backend: METHOD PATH -> NNN: body" gives the
// broker status NNN and status 4 or 5 for 4xx or 5xx, but 3 for 429, which asks for the same call
// again later rather than a different one; every other text is status 1.
AppErrorClass ClassifyAppError(std::string_view text);

// ErrorJSON is the one-line JSON form of a failure for -json-errors and batch answers:
// {"error":text,"exit":N} with "http_status" when known.
std::string ErrorJSON(std::string_view text, int exit, int httpStatus);

}  // namespace tellwyn::tools
