// The admin surface, for tests and people: under /_sandbox/ on the broker's own port, no
// signature needed. And the client that speaks to it (tellwyn-sandbox admin ...).
//
//   GET    /_sandbox/state          the whole state as JSON
//   POST   /_sandbox/reset          back to an empty state (faults cleared too)
//   POST   /_sandbox/seed           replace the state with the body (a state document)
//   POST   /_sandbox/inbound/sms    {"to","from","body","channel"?,"media_urls"?}
//   POST   /_sandbox/inbound/call   {"to","from","turns"?}
//   POST   /_sandbox/advance        {"seconds":N} or ?by=30s: move the sandbox clock
//   GET    /_sandbox/deliveries     every webhook delivery of every account
//   POST   /_sandbox/script         {"number","turns":[...]}: what that number says on calls
//   POST   /_sandbox/faults         {"method"?,"status"?,"delayMs"?,"reset"?,"times"?}
//   DELETE /_sandbox/faults         clear injected faults
//   GET    /_sandbox/magic          the magic inputs
#pragma once

#include <span>
#include <string>

#include "sandbox.hpp"

namespace tellwyn::sandbox {

Reply HandleAdmin(Sandbox& sb, const HttpRequest& req);

// AdminMain runs "tellwyn-sandbox admin [-url URL] COMMAND [ARG]" (args after "admin") and
// returns the exit status: 0 on a 2xx answer, 1 otherwise, 2 for a bad command line.
int AdminMain(std::span<const std::string> args);

}  // namespace tellwyn::sandbox
