// Calls: placing them, reading them while the simulator moves them along, ending them.
#include <fmt/format.h>

#include "routes.hpp"
#include "simulator.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

Value callsWhere(Ctx& c, Alloc& a, std::string_view field, std::string_view id) {
  Value items(rapidjson::kArrayType);
  for (auto& m : Coll(c, "calls").GetObject()) {
    // An empty field name switches the filter off, and id is then ignored.
    if (!field.empty() && Text(m.value, field) != id) continue;
    items.PushBack(CallView(m.value, a), a);
  }
  return items;
}

}  // namespace

Reply ListAgentCalls(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  // Checked first so that an unknown agent gives a 404, while a known one without calls gives an
  // empty page.
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  ReplyDoc out;
  return Page(c, "calls", out, callsWhere(c, out.a(), "agentId", id));
}

Reply ListNumberCalls(Ctx& c) {
  const std::string& id = c.path["number_id"];
  if (!Find(Coll(c, "numbers"), id)) return NotFound("number", id);
  ReplyDoc out;
  return Page(c, "calls", out, callsWhere(c, out.a(), "numberId", id));
}

Reply ListCalls(Ctx& c) {
  std::string direction = QueryText(c, "direction"), status = QueryText(c, "status");
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  for (auto& m : Coll(c, "calls").GetObject()) {
    // Both filters must match when both are given; an empty one lets every call through.
    if (!direction.empty() && Text(m.value, "direction") != direction) continue;
    if (!status.empty() && Text(m.value, "status") != status) continue;
    items.PushBack(CallView(m.value, out.a()), out.a());
  }
  return Page(c, "calls", out, std::move(items));
}

// The steps that can refuse come first: agent, number, then budget. Only after the charge is an id
// drawn and the call stored, so a refused call costs nothing and uses no id.
Reply PlaceCall(Ctx& c) {
  std::string agentId = Text(c.body, "agentId"), to = Text(c.body, "toNumber");
  const Value* agent = Find(Coll(c, "agents"), agentId);
  if (!agent) return NotFound("agent", agentId);
  Reply problem;
  // The body can name the number by id only, hence the empty phone. Without an id the agent's
  // first number is used.
  std::string from = SendingNumber(c, agentId, Text(c.body, "fromNumberId"), "", problem);
  if (from.empty()) return problem;
  if (!Charge(c, kCallCents)) return Broke();
  // The id has just been read from this collection, so Find has a result to dereference.
  std::string phone = Text(*Find(Coll(c, "numbers"), from), "phoneNumber");
  std::string id = NewId(c.acct, "call", c.a);
  // The price is text: 5 cents becomes "0.05". The "0." is fixed, so the format holds for prices
  // below 100 cents. ListNumberCalls filters on numberId, which must therefore be set along with
  // fromNumberId.
  Value call = Builder(c.a)
                   .S("id", id)
                   .S("direction", "outbound")
                   .S("from", phone)
                   .S("to", to)
                   .S("numberId", from)
                   .S("fromNumberId", from)
                   .S("agentId", agentId)
                   .S("price", fmt::format("0.{:02d}", kCallCents))
                   .Done();
  // These belong to this one call and are copied onto it; the agent itself isn't changed. Fields
  // that weren't sent are left out.
  for (const char* k : {"initialGreeting", "systemPrompt", "voice", "variables"}) {
    if (const Value* v = Find(c.body, k)) Set(call, k, Copy(*v, c.a), c.a);
  }
  // The agent's voice is copied in as the fallback, so a later change to the agent doesn't alter
  // the voice shown for this call.
  if (IsNull(call, "voice")) SetStr(call, "voice", Text(*agent, "voice"), c.a);
  // With a systemPrompt the call runs hosted whatever the agent's voiceMode.
  SetStr(
      call, "mode",
      Find(c.body, "systemPrompt") || Text(*agent, "voiceMode") == "hosted" ? "hosted" : "webhook",
      c.a);
  StartCall(call, c.now, CalleeFor(to), OutboundScript(c.state, *agent, c.body, to), c.a);
  Record(c, "call", kCallCents, from, phone, agentId);
  // Built while call still holds its data, after StartCall has set it up; the AddMember below
  // empties it.
  c.events.push_back(CallEvent(c.caller, call));
  ReplyDoc out;
  // The view has to be taken before the call is stored, because AddMember moves it and leaves
  // null.
  Value view = CallView(call, out.a());
  Coll(c, "calls").AddMember(Str(id, c.a), call, c.a);
  return Ok(view);
}

Reply GetCall(Ctx& c) {
  const std::string& id = c.path["call_id"];
  const Value* call = Find(Coll(c, "calls"), id);
  if (!call) return NotFound("call", id);
  ReplyDoc out;
  return Ok(CallView(*call, out.a()));
}

Reply EndCall(Ctx& c) {
  const std::string& id = c.path["call_id"];
  Value* call = Find(Coll(c, "calls"), id);
  if (!call) return NotFound("call", id);
  // The five arguments select the other EndCall, not this handler. It gets the stored call and the
  // event list to work on; false means the call was already over, which becomes a 409 with its
  // status.
  if (!EndCall(c.state, c.caller, *call, c.now, c.events)) {
    return Problem(409, fmt::format("call already ended: {} ({})", id, Text(*call, "status")));
  }
  ReplyDoc out;
  return Ok(CallView(*call, out.a()));
}

Reply GetTranscript(Ctx& c) {
  const std::string& id = c.path["call_id"];
  const Value* call = Find(Coll(c, "calls"), id);
  if (!call) return NotFound("call", id);
  ReplyDoc out;
  SetStr(out.doc, "callId", id, out.a());
  SetStr(out.doc, "status", Text(*call, "status"), out.a());
  // Stored as "transcripts" but answered as "transcript". RapidJSON's operator[] expects the
  // member to exist, so a stored call must have it even before anyone has spoken.
  Set(out.doc, "transcript", Copy((*call)["transcripts"], out.a()), out.a());
  return Ok(out.doc);
}

}  // namespace tellwyn::sandbox
