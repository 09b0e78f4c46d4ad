/*
 * Plans each call in full when it is placed and then replays the plan against the clock it is
 * given. StartCall stores the dated status changes and the script in the call's "sim" member;
 * Settle later applies the changes that have come due, and adds an event for each. Nothing runs
 * between calls into this code: a call's status is as old as the last Settle, so settle before
 * reading one. All state lives in the JSON document passed in, and new members must come from that
 * document's allocator. Inbound texts are stored at once, while inbound calls go through the same
 * plan as outbound ones.
 */
#include "simulator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "contract.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

constexpr std::string_view kBusy = "+15555550001";
constexpr std::string_view kNoAnswer = "+15555550002";
constexpr std::string_view kVoicemail = "+15555550003";
constexpr std::string_view kUnreachable = "+15555550004";
constexpr std::string_view kLandline = "+15555550005";
constexpr std::string_view kImessagePrefix = "+155555501";  // +15555550100 to +15555550199

// Borrows the string without copying, so v must be a string and must outlive the result.
std::string_view view(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Leaves out the closing mark, which OutboundScript puts back as a full stop. A longer sentence is
// cut to 117 bytes plus "...", 120 in all.
std::string firstSentence(std::string_view text) {
  auto end = text.find_first_of(".!?\n");
  std::string s(text.substr(0, end == std::string_view::npos ? text.size() : end));
  if (s.size() > 120) s = s.substr(0, 117) + "...";
  return s;
}

// The fallback is used only when the number has no array of turns. An array without strings gives
// no turns at all, which leaves just the agent's greeting.
std::vector<std::string> scriptedTurns(const Value& state, std::string_view number,
                                       std::vector<std::string> fallback) {
  const Value* scripts = Find(state, "calleeScripts");
  const Value* turns = scripts ? Find(*scripts, number) : nullptr;
  if (!turns || !turns->IsArray()) return fallback;
  std::vector<std::string> out;
  for (const Value& t : turns->GetArray()) {
    if (t.IsString()) out.emplace_back(view(t));
  }
  return out;
}

// Finds the account and number id that hold a phone number (or a number id, if unique).
bool findNumber(Doc& state, std::string_view to, std::string& caller, std::string& numberId) {
  // The scan stops at the first match in member order, comparing both the phone number and the id
  // of each entry. The outputs are set only when it returns true.
  for (auto& acct : Member(state, "accounts", state.GetAllocator()).GetObject()) {
    const Value* numbers = Find(acct.value, "numbers");
    if (!numbers) continue;
    for (const auto& n : numbers->GetObject()) {
      if (Text(n.value, "phoneNumber") == to || view(n.name) == to) {
        caller = std::string(view(acct.name));
        numberId = std::string(view(n.name));
        return true;
      }
    }
  }
  return false;
}

// Gives the script lines spoken by upTo. With answerAt 103 and offsets 0, 2, 4, an upTo of 105
// gives two lines. A call without an answer time gives an empty array, whatever its script holds.
Value transcript(const Value& call, std::int64_t upTo, Alloc& a) {
  Value out(rapidjson::kArrayType);
  const Value* sim = Find(call, "sim");
  std::int64_t answer = sim ? Int(*sim, "answerAt", -1) : -1;
  const Value* script = sim ? Find(*sim, "script") : nullptr;
  if (answer < 0 || !script) return out;
  for (const Value& line : script->GetArray()) {
    // Stopping at the first later line relies on the offsets rising, as StartCall writes them.
    if (answer + Int(line, "offsetSeconds") > upTo) break;
    // A deep copy, because the script stays in the call for the next, longer transcript.
    out.PushBack(Value(line, a), a);
  }
  return out;
}

// apply sets a call's status and the members that follow from it at time t.
void apply(Value& call, std::string_view status, std::int64_t t, Alloc& a) {
  SetStr(call, "status", status, a);
  // The call must have been through StartCall, since "sim" is used without a check.
  Value& sim = *Find(call, "sim");
  std::int64_t answer = Int(sim, "answerAt", -1);
  if (status == "in-progress" && IsNull(call, "startedAt")) SetStr(call, "startedAt", Iso(t), a);
  if (Terminal(status)) {
    SetStr(call, "endedAt", Iso(t), a);
    // Duration counts from the answer, not from dialling: answered at 103 and ended at 117 gives
    // 14. It is 0 for a call that ended unanswered.
    SetInt(call, "durationSeconds", answer >= 0 && t > answer ? t - answer : 0, a);
    if (answer < 0 || t < answer) Set(call, "startedAt", Value(), a);
  }
  Set(call, "transcripts", transcript(call, t, a), a);
}

}  // namespace

// Exact matches only; the landline is not among them, so calls to it are answered like those to an
// ordinary number.
Callee CalleeFor(std::string_view n) {
  if (n == kBusy) return Callee::kBusy;
  if (n == kNoAnswer) return Callee::kNoAnswer;
  if (n == kVoicemail) return Callee::kVoicemail;
  if (n == kUnreachable) return Callee::kUnreachable;
  return Callee::kAnswers;
}

bool SmsCapable(std::string_view n) { return n != kLandline; }

bool ImessageCapable(const Value& state, std::string_view n) {
  if (n.starts_with("grp_")) return true;
  // The length check keeps shorter or longer strings with the same prefix out of the range.
  if (n.size() == 12 && n.starts_with(kImessagePrefix)) return true;
  const Value* list = Find(state, "imessageCapable");
  if (!list || !list->IsArray()) return false;
  return std::any_of(list->Begin(), list->End(),
                     [&](const Value& v) { return v.IsString() && view(v) == n; });
}

// The table only describes: CalleeFor, SmsCapable and ImessageCapable do not read it, so a change
// in behaviour needs its row changed by hand. Its ring times are differences of the header's
// constants: no-answer is 16 - 1 = 15 s, voicemail 6 - 1 = 5 s.
const std::vector<MagicInput>& MagicInputs() {
  static const std::vector<MagicInput> table = {
      {"+15555550001", "call: rings, then busy (no charge beyond the call's)"},
      {"+15555550002", "call: rings for 15 s, then no-answer"},
      {"+15555550003",
       "call: goes to voicemail after 5 s; the transcript is the agent's "
       "voicemailMessage"},
      {"+15555550004",
       "unreachable: a call fails after 1 s; a text is answered with status "
       "\"failed\""},
      {"+15555550005", "a landline: calls work, send_message answers 400 (not SMS-capable)"},
      {"+15555550100 to +15555550199", "iMessage users: send_message goes out as imessage"},
      {"grp_...", "an iMessage group: send_message goes out as imessage"},
      {"sandbox:429",
       "any string field, path segment or query value: answer 429 with "
       "Retry-After: 1"},
      {"sandbox:500", "likewise: answer 500"},
      {"sandbox:503", "likewise: answer 503"},
      {"sandbox:slow=DURATION",
       "likewise: wait DURATION (such as 2s or 500ms, at most 30s), then "
       "handle the request as usual"},
      {"sandbox:reset", "likewise: drop the connection after the headers, without an answer"},
  };
  return table;
}

// Settle passes over calls in these statuses, and apply fills in endedAt and the duration only for
// them. A new final status in StartCall's plans must be added here too, or such calls would stay
// open to EndCall.
bool Terminal(std::string_view s) {
  return s == "completed" || s == "busy" || s == "no-answer" || s == "voicemail" || s == "failed" ||
         s == "canceled";
}

std::vector<Line> OutboundScript(const Value& state, const Value& agent, const Value& body,
                                 std::string_view to) {
  // The caller should hand StartCall the same CalleeFor result, so that the one-line message meets
  // the voicemail plan.
  if (CalleeFor(to) == Callee::kVoicemail) {
    std::string msg = Text(agent, "voicemailMessage");
    if (msg.empty()) msg = "Sorry I missed you. Please call me back.";
    return {{"agent", msg}};
  }
  std::string name = Text(agent, "name");
  std::string greeting = Text(body, "initialGreeting");
  std::string prompt = Text(body, "systemPrompt");
  // A prompt given with the call takes precedence over the agent's own.
  if (prompt.empty()) prompt = Text(agent, "systemPrompt");
  if (greeting.empty()) {
    greeting = fmt::format("Hello, this is {}.", name.empty() ? "an assistant" : name);
    // For the name "Ann" and the prompt "You book tables. Be brief." the greeting becomes "Hello,
    // this is Ann. You book tables."
    if (!prompt.empty()) greeting += " " + firstSentence(prompt) + ".";
  }
  std::vector<Line> lines = {{"agent", greeting}};
  auto turns =
      scriptedTurns(state, to, {"Hello? Who is this?", "Okay, that works for me.", "Thanks, bye!"});
  // Each callee turn gets one agent reply, the last one a goodbye, so the three default turns make
  // 1 + 2 * 3 = 7 lines.
  for (std::size_t i = 0; i < turns.size(); ++i) {
    lines.push_back({"callee", turns[i]});
    lines.push_back({"agent", i + 1 == turns.size() ? "Thank you. Goodbye!"
                                                    : "I understand. Let me note that."});
  }
  return lines;
}

// Example with now = 100, an answering callee and 7 lines: queued at 100, ringing at 101,
// in-progress at 103, completed at 103 + 2 * 7 = 117. The last line is spoken at 115.
void StartCall(Value& call, std::int64_t now, Callee callee, const std::vector<Line>& script,
               Alloc& a) {
  Value phases(rapidjson::kArrayType);
  // Each phase is a [time, status] pair. They must be added in time order, because Settle stops at
  // the first one still ahead.
  auto phase = [&](std::int64_t at, std::string_view status) {
    Value p(rapidjson::kArrayType);
    p.PushBack(Value(static_cast<int64_t>(at)), a).PushBack(Str(status, a), a);
    phases.PushBack(p, a);
  };
  // -1 marks a call that is not answered; transcript and apply both test for it.
  std::int64_t answerAt = -1;
  phase(now, "queued");
  switch (callee) {
    case Callee::kAnswers:
      answerAt = now + kAnswerAfter;
      phase(now + kRingAfter, "ringing");
      phase(answerAt, "in-progress");
      phase(answerAt + kSecondsPerLine * static_cast<std::int64_t>(script.size()), "completed");
      break;
    case Callee::kBusy:
      phase(now + kRingAfter, "ringing");
      phase(now + kBusyAfter, "busy");
      break;
    case Callee::kNoAnswer:
      phase(now + kRingAfter, "ringing");
      phase(now + kNoAnswerAfter, "no-answer");
      break;
    case Callee::kVoicemail:
      // Voicemail has an answer time but no in-progress phase, so its message shows up only with
      // the final status. Placed at 100 with one line, it is answered at 106 and ends at 108 with
      // a duration of 2.
      answerAt = now + kVoicemailAfter;
      phase(now + kRingAfter, "ringing");
      phase(answerAt + kSecondsPerLine * static_cast<std::int64_t>(script.size()), "voicemail");
      break;
    case Callee::kUnreachable:
      phase(now + kFailAfter, "failed");
      SetStr(call, "failureReason", "unreachable", a);
      break;
  }
  Value lines(rapidjson::kArrayType);
  std::int64_t offset = 0;
  for (const Line& l : script) {
    lines.PushBack(
        Builder(a).S("speaker", l.speaker).S("text", l.text).I("offsetSeconds", offset).Done(), a);
    offset += kSecondsPerLine;
  }
  Value sim = Builder(a)
                  .I("answerAt", answerAt)
                  .I("phase", 0)
                  .V("phases", std::move(phases))
                  .V("script", std::move(lines))
                  .Done();
  Set(call, "sim", std::move(sim), a);
  SetStr(call, "status", "queued", a);
  SetStr(call, "createdAt", Iso(now), a);
  // Null means not yet: apply fills startedAt only while it is null.
  Set(call, "startedAt", Value(), a);
  Set(call, "endedAt", Value(), a);
  SetInt(call, "durationSeconds", 0, a);
  Set(call, "transcripts", Value(rapidjson::kArrayType), a);
}

Event CallEvent(std::string_view caller, const Value& call) {
  // The document only lends its allocator to the view; the event keeps the written text, a
  // snapshot that later status changes do not alter.
  Doc d;
  Value view = CallView(call, d.GetAllocator());
  return {std::string(caller), "call.status", Text(call, "agentId"), Write(view), ""};
}

// Catches up however far the clock has moved. A 7-line call placed at 100 and first settled at 110
// goes through ringing and in-progress in one pass, with an event for each.
void Settle(Doc& state, std::int64_t now, std::vector<Event>& events) {
  auto& a = state.GetAllocator();
  for (auto& acct : Member(state, "accounts", a).GetObject()) {
    Value* calls = Find(acct.value, "calls");
    if (!calls) continue;
    for (auto& m : calls->GetObject()) {
      Value& call = m.value;
      Value* sim = Find(call, "sim");
      if (!sim || Terminal(Text(call, "status"))) continue;
      const Value& phases = (*sim)["phases"];
      auto at = static_cast<rapidjson::SizeType>(Int(*sim, "phase"));
      while (at + 1 < phases.Size() && phases[at + 1][0].GetInt64() <= now) {
        ++at;
        // Saving the index keeps a later Settle from applying the same phase, and sending its
        // event, again.
        SetInt(*sim, "phase", at, a);
        // Passes the planned time rather than now, so that timestamps do not depend on when Settle
        // happens to run. sim and phases point into the call here; apply sets only members that
        // StartCall has already created, and one first added there could move them.
        apply(call, view(phases[at][1]), phases[at][0].GetInt64(), a);
        events.push_back(CallEvent(view(acct.name), call));
      }
      // A call in progress shows what has been said so far.
      if (Text(call, "status") == "in-progress")
        Set(call, "transcripts", transcript(call, now, a), a);
    }
  }
}

// call must be a call held in state, since the settling below has to reach it.
bool EndCall(Doc& state, std::string_view caller, Value& call, std::int64_t now,
             std::vector<Event>& events) {
  // Settling first lets a call whose plan has already run out end by itself; its events are added
  // even though the result is then false.
  Settle(state, now, events);
  std::string status = Text(call, "status");
  if (Terminal(status)) return false;
  // The remaining phases stay in the plan, but the final status keeps Settle from applying them.
  // Ending at 110 a call answered at 103 completes it with a duration of 7.
  apply(call, status == "in-progress" ? "completed" : "canceled", now, state.GetAllocator());
  events.push_back(CallEvent(caller, call));
  return true;
}

Value CallView(const Value& call, Alloc& a) {
  // A deep copy, so that erasing "sim" leaves the stored call able to go on.
  Value v(call, a);
  Erase(v, "sim");
  return v;
}

// Every check comes before the first change, so a refused text leaves the state as it was. The
// message is stored with the state's allocator, and the returned copy is made with out.
base::Result<Value> InboundSms(Doc& state, const Value& req, std::int64_t now,
                               std::vector<Event>& events, Alloc& out) {
  auto fail = [](std::string t) { return base::Fail(base::MakeError(std::move(t))); };
  std::string to = Text(req, "to"), from = Text(req, "from"), body = Text(req, "body");
  std::string caller, numberId;
  if (!findNumber(state, to, caller, numberId)) {
    return fail(fmt::format("no account holds the number {:?}: buy one first", to));
  }
  if (!IsE164(from)) return fail(fmt::format("from must be an E.164 number, not {:?}", from));
  std::string channel = Text(req, "channel");
  if (channel.empty()) channel = ImessageCapable(state, from) ? "imessage" : "sms";
  if (channel != "sms" && channel != "imessage" && channel != "mms") {
    return fail("channel must be sms, mms or imessage");
  }
  auto& a = state.GetAllocator();
  Value& acct = Account(state, caller);
  Value& number = *Find(*Find(acct, "numbers"), numberId);
  // Copied out as strings, so that they stay valid while members are added to the state below.
  std::string phone = Text(number, "phoneNumber"), agentId = Text(number, "agentId");
  // Only an explicit "imessage" from a sender not yet known gets here; the default channel picks
  // iMessage for known senders alone.
  if (channel == "imessage" && !ImessageCapable(state, from)) {
    // The sender is now known to use iMessage: answers to it go out as iMessage too.
    Value* list = Find(state, "imessageCapable");
    if (!list || !list->IsArray()) {
      Set(state, "imessageCapable", Value(rapidjson::kArrayType), a);
      list = Find(state, "imessageCapable");
    }
    list->PushBack(Str(from, a), a);
  }
  Value& convs = Member(acct, "conversations", a);
  std::string convId;
  // A text joins the conversation with the same number id and sender, if there is one.
  for (auto& cv : convs.GetObject()) {
    if (Text(cv.value, "numberId") == numberId && Text(cv.value, "participant") == from) {
      convId = std::string(view(cv.name));
    }
  }
  if (convId.empty()) {
    convId = NewId(acct, "conv", a);
    convs.AddMember(Str(convId, a),
                    Builder(a)
                        .S("id", convId)
                        .S("numberId", numberId)
                        .S("phoneNumber", phone)
                        .S("participant", from)
                        .SOrNull("agentId", agentId)
                        .V("metadata", Value(rapidjson::kObjectType))
                        .S("createdAt", Iso(now))
                        .Done(),
                    a);
  }
  SetStr(*Find(convs, convId), "lastMessageAt", Iso(now), a);
  std::string id = NewId(acct, "msg", a);
  Value media(rapidjson::kArrayType);
  if (const Value* m = Find(req, "media_urls"); m && m->IsArray()) media.CopyFrom(*m, a);
  // Media turns sms into mms, whether sms was asked for or was the default; an iMessage keeps its
  // channel.
  if (channel == "sms" && !media.Empty()) channel = "mms";
  Value msg = Builder(a)
                  .S("id", id)
                  .S("conversationId", convId)
                  .S("numberId", numberId)
                  .SOrNull("agentId", agentId)
                  .S("direction", "inbound")
                  .S("channel", channel)
                  .S("from", from)
                  .S("to", phone)
                  .S("body", body)
                  .V("mediaUrls", std::move(media))
                  .S("status", "received")
                  .V("reactions", Value(rapidjson::kArrayType))
                  .S("createdAt", Iso(now))
                  .Done();
  // Stores a copy, because AddMember takes over the value it is given and msg is still needed for
  // the event and the result.
  Member(acct, "messages", a).AddMember(Str(id, a), Value(msg, a), a);
  events.push_back({caller, "message.received", agentId, Write(msg), ""});
  return Value(msg, out);
}

// Unlike a text, a call needs an agent on the number. It is returned and announced as queued; the
// later statuses come from Settle.
base::Result<Value> InboundCall(Doc& state, const Value& req, std::int64_t now,
                                std::vector<Event>& events, Alloc& out) {
  auto fail = [](std::string t) { return base::Fail(base::MakeError(std::move(t))); };
  std::string to = Text(req, "to"), from = Text(req, "from");
  std::string caller, numberId;
  if (!findNumber(state, to, caller, numberId)) {
    return fail(fmt::format("no account holds the number {:?}: buy one first", to));
  }
  if (!IsE164(from)) return fail(fmt::format("from must be an E.164 number, not {:?}", from));
  auto& a = state.GetAllocator();
  Value& acct = Account(state, caller);
  Value& number = *Find(*Find(acct, "numbers"), numberId);
  std::string agentId = Text(number, "agentId");
  if (agentId.empty()) {
    return fail(fmt::format("number {} has no agent to answer it: attach one first", numberId));
  }
  const Value* agent = Find(*Find(acct, "agents"), agentId);
  // The number may name an agent that is no longer in the account; the greeting then says "us".
  std::string greeting = agent ? Text(*agent, "beginMessage") : "";
  if (greeting.empty()) {
    greeting = fmt::format("Hello, you've reached {}. How can I help?",
                           agent ? Text(*agent, "name") : "us");
  }
  std::vector<std::string> turns;
  // An array in the request replaces the stored script even when empty. Then only the greeting is
  // spoken, and the call completes at now + 3 + 2.
  if (const Value* t = Find(req, "turns"); t && t->IsArray()) {
    for (const Value& line : t->GetArray()) {
      if (line.IsString()) turns.emplace_back(view(line));
    }
  } else {
    // The stored scripts are looked up by the calling number here, not the dialled one.
    turns = scriptedTurns(state, from, {"Hi, I'd like to ask something.", "Thanks, bye!"});
  }
  std::vector<Line> script = {{"agent", greeting}};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    script.push_back({"caller", turns[i]});
    script.push_back({"agent", i + 1 == turns.size() ? "Thank you for calling. Goodbye!"
                                                     : "Sure, I can help with that."});
  }
  std::string id = NewId(acct, "call", a);
  Value call = Builder(a)
                   .S("id", id)
                   .S("direction", "inbound")
                   .S("from", from)
                   .S("to", Text(number, "phoneNumber"))
                   .S("numberId", numberId)
                   .S("agentId", agentId)
                   .Done();
  // The plan is the answering one whatever the calling number is; the special numbers act only as
  // callees.
  StartCall(call, now, Callee::kAnswers, script, a);
  events.push_back(CallEvent(caller, call));
  // The event and the view must be made before AddMember, which moves the call into the state and
  // leaves the local value null.
  Value view = CallView(call, out);
  Member(acct, "calls", a).AddMember(Str(id, a), call, a);
  return view;
}

}  // namespace tellwyn::sandbox
