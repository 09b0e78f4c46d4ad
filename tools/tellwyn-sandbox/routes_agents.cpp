// Agents, voices, and the numbers attached to agents.
#include <fmt/format.h>

#include "contract.hpp"
#include "routes.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

bool knownVoice(std::string_view id) {
  for (const Voice& v : Voices()) {
    if (v.id == id) return true;
  }
  return false;
}

// Members an agent has that no request may set.
bool isProtected(std::string_view key) {
  // UpdateAgent refuses these with a 400. The two times are stamped by the handlers, and "numbers"
  // is computed by AgentView, so a stored one would only go stale.
  return key == "id" || key == "createdAt" || key == "numbers" || key == "updatedAt";
}

// agentRules are the checks across fields that the method descriptions state.
std::optional<Reply> agentRules(std::string_view method, const Value& agent) {
  // Expects the complete agent, defaults or stored fields included, not just the request body.
  // That way a request that only switches voiceMode to "hosted" passes when the agent already has
  // a systemPrompt.
  std::string voice = Text(agent, "voice");
  if (!knownVoice(voice)) {
    return Problem(
        400, fmt::format("{}: voice {:?} is not a voice_id of tellwyn.list_voices", method, voice));
  }
  if (Text(agent, "voiceMode") == "hosted" && Text(agent, "systemPrompt").empty()) {
    return Problem(
        400, fmt::format("{}: systemPrompt is required when voiceMode is \"hosted\"", method));
  }
  return std::nullopt;
}

// Reads the agent back from the account, so it must run after the change is stored, and only with
// an id known to exist.
Reply agentReply(Ctx& c, std::string_view id) {
  ReplyDoc out;
  return Ok(AgentView(c, id, out.a()));
}

}  // namespace

Reply ListVoices(Ctx&) {
  ReplyDoc out;
  Value list(rapidjson::kArrayType);
  for (const Voice& v : Voices()) {
    Builder b(out.a());
    b.S("voice_id", v.id).S("voice_name", v.name).S("provider", v.provider);
    b.SOrNull("gender", v.gender).SOrNull("accent", v.accent);
    // A voice with no gender also gets no preview: "coral" answers null, while "basil" gets an
    // address ending in basil.mp3.
    if (v.gender.empty()) {
      b.Null("preview_audio_url");
    } else {
      b.S("preview_audio_url", fmt::format("https://voices.example.invalid/{}.mp3", v.id));
    }
    list.PushBack(b.Done(), out.a());
  }
  Set(out.doc, "voices", std::move(list), out.a());
  SetStr(out.doc, "default_voice_id", kDefaultVoice, out.a());
  return Ok(out.doc);
}

Reply ListAgents(Ctx& c) {
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  // Each agent is copied with its numbers before Page cuts the list, so the work grows with agents
  // times numbers whatever the limit is.
  for (auto& m : Coll(c, "agents").GetObject()) {
    items.PushBack(
        AgentView(c, std::string_view(m.name.GetString(), m.name.GetStringLength()), out.a()),
        out.a());
  }
  return Page(c, "agents", out, std::move(items));
}

Reply CreateAgent(Ctx& c) {
  Value agent(rapidjson::kObjectType);
  std::string id = NewId(c.acct, "agent", c.a);
  // Defaults go in first and the body is laid over them. A null in the body is skipped, so sending
  // "voice": null keeps the default voice.
  SetStr(agent, "id", id, c.a);
  SetStr(agent, "voice", kDefaultVoice, c.a);
  SetStr(agent, "voiceMode", "webhook", c.a);
  SetStr(agent, "modelTier", "balanced", c.a);
  SetStr(agent, "sttMode", "fast", c.a);
  for (const auto& m : c.body.GetObject()) {
    if (!m.value.IsNull()) {
      Set(agent, std::string_view(m.name.GetString(), m.name.GetStringLength()), Copy(m.value, c.a),
          c.a);
    }
  }
  if (auto bad = agentRules("tellwyn.create_agent", agent)) {
    // The id stays used: the service numbers attempts, not successes.
    return *bad;
  }
  // Stamped after the body was merged, so the clock wins over anything sent under that name.
  SetStr(agent, "createdAt", Iso(c.now), c.a);
  // AddMember moves the agent into the collection and leaves the local one null, which is why the
  // answer is built from the id.
  Coll(c, "agents").AddMember(Str(id, c.a), agent, c.a);
  return agentReply(c, id);
}

Reply GetAgent(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  return agentReply(c, id);
}

// Changes are gathered in a copy that replaces the stored agent at the end. A request that fails
// on its third field therefore leaves the first two unchanged as well.
Reply UpdateAgent(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  Value* agent = Find(Coll(c, "agents"), id);
  if (!agent) return NotFound("agent", id);
  // Every agent field may be sent; those create_agent knows are held to its rules.
  const Contract* create = ContractFor("tellwyn.create_agent");
  Value updated(*agent, c.a);
  for (const auto& m : c.body.GetObject()) {
    std::string_view k(m.name.GetString(), m.name.GetStringLength());
    if (isProtected(k))
      return Problem(400, fmt::format("tellwyn.update_agent: {} cannot be changed", k));
    for (const Param& p : create->params) {
      // A null skips the value check and is stored as null, unlike in CreateAgent, where it is
      // ignored.
      if (p.name != k || m.value.IsNull()) continue;
      if (auto why = CheckValue(p, m.value)) {
        return Problem(400, "tellwyn.update_agent: " + *why);
      }
    }
    Set(updated, k, Copy(m.value, c.a), c.a);
  }
  // Run on the merged result, since a change to one field can break a rule together with a field
  // that was stored earlier.
  if (auto bad = agentRules("tellwyn.update_agent", updated)) return *bad;
  SetStr(updated, "updatedAt", Iso(c.now), c.a);
  *agent = std::move(updated);
  return agentReply(c, id);
}

Reply DeleteAgent(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  Value& agents = Coll(c, "agents");
  if (!Find(agents, id)) return NotFound("agent", id);
  Erase(agents, id);
  for (auto& n : Coll(c, "numbers").GetObject()) {
    // The numbers stay in the account with a null agentId, ready to be attached to another agent.
    // Leaving the old id would tie them to an agent that no longer exists.
    if (Text(n.value, "agentId") == id) Set(n.value, "agentId", Value(), c.a);
  }
  // The agent's own webhook is kept in a separate collection under the same id, so it has to be
  // removed separately.
  Erase(Coll(c, "agentHooks"), id);
  return Deleted(id);
}

Reply AttachNumber(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  std::string numberId = Text(c.body, "numberId");
  Value* n = Find(Coll(c, "numbers"), numberId);
  if (!n) return NotFound("number", numberId);
  // Overwrites whatever link was there: a number attached to another agent moves to this one
  // without being detached first.
  SetStr(*n, "agentId", id, c.a);
  return agentReply(c, id);
}

Reply DetachNumber(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  const std::string& numberId = c.path["number_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  Value* n = Find(Coll(c, "numbers"), numberId);
  // A number that exists but belongs to another agent gets the same 404 as an unknown one, and its
  // link is left alone.
  if (!n || Text(*n, "agentId") != id) {
    return NotFound("number attached to agent " + id, numberId);
  }
  Set(*n, "agentId", Value(), c.a);
  return agentReply(c, id);
}

}  // namespace tellwyn::sandbox
