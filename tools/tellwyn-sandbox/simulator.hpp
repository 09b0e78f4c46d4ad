// The phone simulator: numbers with known behaviour (the magic inputs), calls that run through
// queued -> ringing -> in-progress -> completed (or busy, no-answer, voicemail, failed) on the
// sandbox clock, their transcripts, and inbound texts and calls made on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "jsonv.hpp"
#include "routes.hpp"

namespace tellwyn::sandbox {

// Callee is how a dialled number behaves.
enum class Callee { kAnswers, kBusy, kNoAnswer, kVoicemail, kUnreachable };
Callee CalleeFor(std::string_view number);
// SmsCapable is false for numbers that take no texts (a landline).
bool SmsCapable(std::string_view number);
// ImessageCapable: numbers the sandbox knows as iMessage users (magic range or the state's list).
bool ImessageCapable(const Value& state, std::string_view number);

// MagicInput is one row of the documented table of inputs with a known effect.
struct MagicInput {
  std::string_view input, effect;
};
const std::vector<MagicInput>& MagicInputs();

// Seconds from placing a call to each step.
inline constexpr std::int64_t kRingAfter = 1;
inline constexpr std::int64_t kAnswerAfter = 3;
inline constexpr std::int64_t kBusyAfter = 2;
inline constexpr std::int64_t kNoAnswerAfter = 16;
inline constexpr std::int64_t kVoicemailAfter = 6;
inline constexpr std::int64_t kFailAfter = 1;
inline constexpr std::int64_t kSecondsPerLine = 2;

// Line is one turn of a transcript.
struct Line {
  std::string speaker, text;
};

// StartCall fills the simulation of a new call (status queued) from its plan.
void StartCall(Value& call, std::int64_t now, Callee callee, const std::vector<Line>& script,
               Alloc& a);
// OutboundScript is what is said on an outbound call: the greeting from initialGreeting (or one
// made from the agent's name and systemPrompt), then the callee's scripted turns with the agent's
// answers.
std::vector<Line> OutboundScript(const Value& state, const Value& agent, const Value& body,
                                 std::string_view to);

// Settle moves every call of every account to where the clock says it is, adding an event per
// status change.
void Settle(Doc& state, std::int64_t now, std::vector<Event>& events);
// EndCall ends a call that has not ended: in progress it completes, before the answer it is
// canceled. False when the call had ended already.
bool EndCall(Doc& state, std::string_view caller, Value& call, std::int64_t now,
             std::vector<Event>& events);
bool Terminal(std::string_view status);
// CallView is a call as the routes show it, without the simulation's own members.
Value CallView(const Value& call, Alloc& a);

// InboundSms delivers a text to one of the accounts' numbers. req: {"to": phone or number id,
// "from": E.164, "body": text, "channel": "sms"|"imessage" (default by the sender), "media_urls"}.
// Returns the stored message.
base::Result<Value> InboundSms(Doc& state, const Value& req, std::int64_t now,
                               std::vector<Event>& events, Alloc& out);
// InboundCall rings an agent through one of its numbers. req: {"to": phone or number id,
// "from": E.164, "turns": [caller lines]}. Returns the call.
base::Result<Value> InboundCall(Doc& state, const Value& req, std::int64_t now,
                                std::vector<Event>& events, Alloc& out);

// CallEvent makes the "call.status" event of a call.
Event CallEvent(std::string_view caller, const Value& call);

}  // namespace tellwyn::sandbox
