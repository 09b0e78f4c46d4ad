// The broker's routes: one handler per method, grouped by area in routes_*.cpp. A handler runs
// with the state locked, after the signature and the contract were checked, and answers from and
// changes the caller's account. What it wants webhooks to hear it adds to Ctx::events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "jsonv.hpp"

namespace tellwyn::sandbox {

// Reply is one HTTP answer. delayMs and reset come from failure injection: the serving layer
// waits before answering, or drops the connection instead of answering.
struct Reply {
  int status = 200;
  std::string body;  // JSON
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  bool reset = false;
};

// Event is something a webhook hears: "message.received", "call.status", "webhook.test".
struct Event {
  std::string caller;
  std::string type;
  std::string agentId;   // the agent whose own webhook also hears it; "" for none
  std::string data;      // JSON
  std::string onlyHook;  // "account" or "agent": deliver to that hook alone (tests); "" both
};

struct Ctx {
  Doc& state;
  Value& acct;
  Alloc& a;
  std::string caller;
  std::map<std::string, std::string> path;   // decoded path parameters
  std::map<std::string, std::string> query;  // decoded query
  const Value& body;                         // an object ({} without a body)
  std::int64_t now;                          // the sandbox clock
  std::vector<Event>& events;
};

using RouteFn = Reply (*)(Ctx&);

// RouteFor is the handler of a method name ("tellwyn.usage"), nullptr when there is none.
RouteFn RouteFor(std::string_view method);

// Prices, in cents.
inline constexpr std::int64_t kNumberCents = 300;
inline constexpr std::int64_t kSmsCents = 1;
inline constexpr std::int64_t kMmsCents = 2;
inline constexpr std::int64_t kCallCents = 5;
inline constexpr std::int64_t kNumberHoldLimit = 5;
inline constexpr std::string_view kDefaultVoice = "skylar";

// Helpers shared by the route files.
Reply Ok(const Value& v);
Reply Problem(int status, std::string_view text);
Reply NotFound(std::string_view kind, std::string_view id);
Reply Broke();
Reply Deleted(std::string_view id);
// Coll is the named collection of the caller's account.
Value& Coll(Ctx& c, std::string_view name);
// Page answers an offset/limit page of items (an array allocated by out) under key, with total,
// limit and offset.
Reply Page(Ctx& c, std::string_view key, ReplyDoc& out, Value items);
std::int64_t QueryInt(const Ctx& c, std::string_view key, std::int64_t def);
std::string QueryText(const Ctx& c, std::string_view key);
// Charge takes cents from the budget; false when that would overdraw it.
bool Charge(Ctx& c, std::int64_t cents);
// Record adds a usage event.
void Record(Ctx& c, std::string_view kind, std::int64_t cents, std::string_view numberId,
            std::string_view phone, std::string_view agentId);
// AgentView is an agent with its attached numbers.
Value AgentView(Ctx& c, std::string_view id, Alloc& a);
// SendingNumber picks the agent's number to send or call from: the one named by id, else by
// phone, else the agent's first. On failure it returns the answer to give.
std::string SendingNumber(Ctx& c, std::string_view agentId, std::string_view numberId,
                          std::string_view fromPhone, Reply& problem);

// The handlers, by area.
Reply Usage(Ctx&);
Reply UsageDaily(Ctx&);
Reply UsageMonthly(Ctx&);
Reply UsageByNumber(Ctx&);
Reply UsageByAgent(Ctx&);

Reply ListVoices(Ctx&);
Reply ListAgents(Ctx&);
Reply CreateAgent(Ctx&);
Reply GetAgent(Ctx&);
Reply UpdateAgent(Ctx&);
Reply DeleteAgent(Ctx&);
Reply AttachNumber(Ctx&);
Reply DetachNumber(Ctx&);
Reply ListAgentConversations(Ctx&);
Reply ListAgentCalls(Ctx&);

Reply ListNumbers(Ctx&);
Reply BuyNumber(Ctx&);
Reply GetNumber(Ctx&);
Reply ReleaseNumber(Ctx&);
Reply ListNumberMessages(Ctx&);
Reply ListNumberCalls(Ctx&);
Reply GetContactCard(Ctx&);
Reply SetContactCard(Ctx&);
Reply DeleteContactCard(Ctx&);

Reply SendMessage(Ctx&);
Reply React(Ctx&);
Reply ListConversations(Ctx&);
Reply GetConversation(Ctx&);
Reply UpdateConversation(Ctx&);
Reply ListConversationMessages(Ctx&);
Reply Typing(Ctx&);
Reply SetBackground(Ctx&);
Reply ClearBackground(Ctx&);

Reply ListCalls(Ctx&);
Reply PlaceCall(Ctx&);
Reply GetCall(Ctx&);
Reply EndCall(Ctx&);
Reply GetTranscript(Ctx&);

Reply ListContacts(Ctx&);
Reply CreateContact(Ctx&);
Reply GetContact(Ctx&);
Reply UpdateContact(Ctx&);
Reply DeleteContact(Ctx&);

Reply GetWebhook(Ctx&);
Reply SetWebhook(Ctx&);
Reply DeleteWebhook(Ctx&);
Reply ListWebhookDeliveries(Ctx&);
Reply WebhookDeliveryStats(Ctx&);
Reply TestWebhook(Ctx&);
Reply GetAgentWebhook(Ctx&);
Reply SetAgentWebhook(Ctx&);
Reply DeleteAgentWebhook(Ctx&);

// The voices list_voices offers; the default voice is among them.
struct Voice {
  std::string_view id, name, provider, gender, accent;
};
const std::vector<Voice>& Voices();

}  // namespace tellwyn::sandbox
