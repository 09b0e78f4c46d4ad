/*
 * Turns a method name into its handler and gives the handlers their common tools. A request enters
 * through RouteFor; the handler then reads its query through QueryText and QueryInt, reaches the
 * caller's records through Coll, and ends in Ok, Page or one of the error replies. The shared
 * state is the account in Ctx: collections are objects keyed by id, and a number's link to its
 * agent is held on the number. A paid action calls Charge before it stores anything and Record
 * once it is certain, so a refused request leaves no usage event.
 */
#include "routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "contract.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {

// The value is written to text here, so the reply outlives the document it came from, and a
// handler may pass a value that still sits in the account.
Reply Ok(const Value& v) { return {200, Write(v)}; }

Reply Problem(int status, std::string_view text) {
  ReplyDoc out;
  SetStr(out.doc, "error", text, out.a());
  return {status, Write(out.doc)};
}

// The kind may be a whole phrase, as in DetachNumber, since it is only put in front of "not
// found".
Reply NotFound(std::string_view kind, std::string_view id) {
  return Problem(404, fmt::format("{} not found: {}", kind, id));
}

Reply Broke() { return Problem(402, "insufficient budget"); }

Reply Deleted(std::string_view id) {
  ReplyDoc out;
  SetStr(out.doc, "id", id, out.a());
  Set(out.doc, "deleted", Value(true), out.a());
  return Ok(out.doc);
}

// The reference points into the account itself, so a write through it changes the stored state;
// such writes must allocate from c.a.
Value& Coll(Ctx& c, std::string_view name) { return Member(c.acct, name, c.a); }

std::string QueryText(const Ctx& c, std::string_view key) {
  // Looked up with find because c is const and operator[] would insert the missing key.
  auto it = c.query.find(std::string(key));
  return it == c.query.end() ? "" : it->second;
}

// The contract has checked the form already.
std::int64_t QueryInt(const Ctx& c, std::string_view key, std::int64_t def) {
  // A parameter sent with an empty value counts as absent and gets the default. For other text
  // std::stoll throws when it finds no number, which is why the earlier check matters.
  std::string v = QueryText(c, key);
  return v.empty() ? def : std::stoll(v);
}

// Handlers build the full filtered list first and this cuts the window out of it, so total counts
// the matches, not the items on the page.
Reply Page(Ctx& c, std::string_view key, ReplyDoc& out, Value items) {
  std::int64_t limit = QueryInt(c, "limit", 50), offset = QueryInt(c, "offset", 0);
  auto total = static_cast<std::int64_t>(items.Size());
  Value page(rapidjson::kArrayType);
  // With 45 items, offset 40 and limit 50, this takes indexes 40 to 44. An offset at or past the
  // total gives an empty page, not an error.
  for (std::int64_t i = offset; i < total && i < offset + limit; ++i) {
    // PushBack moves the element and leaves null behind in items. Nothing is copied, so items must
    // come from out's allocator to live as long as the page.
    page.PushBack(items[static_cast<rapidjson::SizeType>(i)], out.a());
  }
  Set(out.doc, key, std::move(page), out.a());
  SetInt(out.doc, "total", total, out.a());
  SetInt(out.doc, "limit", limit, out.a());
  SetInt(out.doc, "offset", offset, out.a());
  return Ok(out.doc);
}

bool Charge(Ctx& c, std::int64_t cents) {
  std::int64_t spent = Int(c.acct, "spentCents"), budget = Int(c.acct, "budgetCents");
  // Spending exactly the whole budget is allowed: 299 spent of 300 can still take 1 cent, but not
  // 2. On refusal spentCents is unchanged, so the caller can answer Broke with nothing to undo.
  if (spent + cents > budget) return false;
  SetInt(c.acct, "spentCents", spent + cents, c.a);
  return true;
}

void Record(Ctx& c, std::string_view kind, std::int64_t cents, std::string_view numberId,
            std::string_view phone, std::string_view agentId) {
  // This goes to the "events" member of the account, the usage log, and not to Ctx::events, which
  // feeds webhooks. PushBack moves e, so it has to be built with the account's allocator.
  Value e = Builder(c.a)
                .I("at", c.now)
                .S("kind", kind)
                .I("cents", cents)
                .S("numberId", numberId)
                .S("phoneNumber", phone)
                .S("agentId", agentId)
                .Done();
  Member(c.acct, "events", c.a).PushBack(e, c.a);
}

Value AgentView(Ctx& c, std::string_view id, Alloc& a) {
  // The id must exist, because the result of Find is dereferenced unchecked; callers look the
  // agent up first. The copy is deep, so changes to the view don't reach the account.
  Value v(*Find(Coll(c, "agents"), id), a);
  Value nums(rapidjson::kArrayType);
  for (auto& n : Coll(c, "numbers").GetObject()) {
    // The list is worked out on each call from the agentId of the numbers, so attaching or
    // detaching needs a change in one place only.
    if (Text(n.value, "agentId") == id) nums.PushBack(Value(n.value, a), a);
  }
  Set(v, "numbers", std::move(nums), a);
  return v;
}

std::string SendingNumber(Ctx& c, std::string_view agentId, std::string_view numberId,
                          std::string_view fromPhone, Reply& problem) {
  Value& numbers = Coll(c, "numbers");
  for (auto& n : numbers.GetObject()) {
    std::string id(n.name.GetString(), n.name.GetStringLength());
    // The tests add up: when both an id and a phone are given, one number must match both. With
    // neither, the first number of the agent in stored order wins.
    if (Text(n.value, "agentId") != agentId) continue;
    if (!numberId.empty() && id != numberId) continue;
    if (!fromPhone.empty() && Text(n.value, "phoneNumber") != fromPhone) continue;
    return id;
  }
  // An empty return value marks failure, and problem is filled only then. The message names the id
  // if one was given, else the phone; a request that named neither is told how to get a number.
  if (!numberId.empty() || !fromPhone.empty()) {
    problem = Problem(400, fmt::format("number {} is not attached to agent {}",
                                       numberId.empty() ? fromPhone : numberId, agentId));
  } else {
    problem = Problem(400, fmt::format("agent {} has no number attached: buy one with "
                                       "tellwyn.buy_number or attach one with "
                                       "tellwyn.attach_number",
                                       agentId));
  }
  return "";
}

const std::vector<Voice>& Voices() {
  // The default voice has to stay in this table: CreateAgent fills it in and then checks it
  // against the table, so without it creating an agent with no voice of its own would fail.
  static const std::vector<Voice> voices = {
      {"skylar", "Skylar — Friendly Guide", "platform", "female", "american"},
      {"aria", "Aria", "elevenlabs", "female", "american"},
      {"basil", "Basil", "cartesia", "male", "british"},
      {"coral", "Coral", "openai", "", ""},
      {"dune", "Dune", "elevenlabs", "male", "spanish"},
  };
  return voices;
}

RouteFn RouteFor(std::string_view method) {
  // Built once, on the first call. The match is exact, and a handler without a row here can't be
  // reached by name. The keys are views of string literals, which live as long as the program.
  static const std::map<std::string_view, RouteFn> table = {
      {"tellwyn.usage", Usage},
      {"tellwyn.usage_daily", UsageDaily},
      {"tellwyn.usage_monthly", UsageMonthly},
      {"tellwyn.usage_by_number", UsageByNumber},
      {"tellwyn.usage_by_agent", UsageByAgent},
      {"tellwyn.list_voices", ListVoices},
      {"tellwyn.list_agents", ListAgents},
      {"tellwyn.create_agent", CreateAgent},
      {"tellwyn.get_agent", GetAgent},
      {"tellwyn.update_agent", UpdateAgent},
      {"tellwyn.delete_agent", DeleteAgent},
      {"tellwyn.attach_number", AttachNumber},
      {"tellwyn.detach_number", DetachNumber},
      {"tellwyn.list_agent_conversations", ListAgentConversations},
      {"tellwyn.list_agent_calls", ListAgentCalls},
      {"tellwyn.list_numbers", ListNumbers},
      {"tellwyn.buy_number", BuyNumber},
      {"tellwyn.get_number", GetNumber},
      {"tellwyn.release_number", ReleaseNumber},
      {"tellwyn.list_number_messages", ListNumberMessages},
      {"tellwyn.list_number_calls", ListNumberCalls},
      {"tellwyn.get_contact_card", GetContactCard},
      {"tellwyn.set_contact_card", SetContactCard},
      {"tellwyn.delete_contact_card", DeleteContactCard},
      {"tellwyn.send_message", SendMessage},
      {"tellwyn.react", React},
      {"tellwyn.list_calls", ListCalls},
      {"tellwyn.place_call", PlaceCall},
      {"tellwyn.get_call", GetCall},
      {"tellwyn.end_call", EndCall},
      {"tellwyn.get_transcript", GetTranscript},
      {"tellwyn.list_conversations", ListConversations},
      {"tellwyn.get_conversation", GetConversation},
      {"tellwyn.update_conversation", UpdateConversation},
      {"tellwyn.list_conversation_messages", ListConversationMessages},
      {"tellwyn.typing", Typing},
      {"tellwyn.set_background", SetBackground},
      {"tellwyn.clear_background", ClearBackground},
      {"tellwyn.list_contacts", ListContacts},
      {"tellwyn.create_contact", CreateContact},
      {"tellwyn.get_contact", GetContact},
      {"tellwyn.update_contact", UpdateContact},
      {"tellwyn.delete_contact", DeleteContact},
      {"tellwyn.get_webhook", GetWebhook},
      {"tellwyn.set_webhook", SetWebhook},
      {"tellwyn.delete_webhook", DeleteWebhook},
      {"tellwyn.list_webhook_deliveries", ListWebhookDeliveries},
      {"tellwyn.webhook_delivery_stats", WebhookDeliveryStats},
      {"tellwyn.test_webhook", TestWebhook},
      {"tellwyn.get_agent_webhook", GetAgentWebhook},
      {"tellwyn.set_agent_webhook", SetAgentWebhook},
      {"tellwyn.delete_agent_webhook", DeleteAgentWebhook},
  };
  auto it = table.find(method);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace tellwyn::sandbox
