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
//   GET    /_sandbox/faults         the faults set and not used up yet
//   DELETE /_sandbox/faults         clear injected faults
//   GET    /_sandbox/magic          the magic inputs
//   GET    /_sandbox/health         {"ok":true} while the sandbox serves
// Every body is refused with 400 when it has a member the operation does not take, or a value
// of the wrong kind.
#pragma once

#include <span>
#include <string>

#include "sandbox.hpp"

namespace tellwyn::sandbox {

Reply HandleAdmin(Sandbox& sb, const HttpRequest& req);

// Origin is a URL without its path: "http://127.0.0.1:8787/io.karvo.tellwyn" gives
// "http://127.0.0.1:8787", so admin -url takes the broker URL as run.sh prints it.
std::string Origin(std::string_view url);

// AdminMain runs "tellwyn-sandbox admin [-url URL] COMMAND [ARG]" (args after "admin") and
// returns the exit status: 0 on a 2xx answer, 1 otherwise, 2 for a bad command line.
int AdminMain(std::span<const std::string> args);

}  // namespace tellwyn::sandbox
