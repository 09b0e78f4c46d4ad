// The 52 cloud methods, one row each, in registration order. Parameter names are the broker's and
// are sent exactly as written, whatever their style.
#include <string>
#include <vector>

#include "methods/routes.hpp"

namespace tellwyn::methods {

namespace {

using Names = std::vector<std::string>;

// Builds one table row from its parts. The last three arguments are the path, query and body
// names, in that order; they share one type, so a swapped pair still compiles and sends fields to
// the wrong place. bodyVerb tells forward where fields that no list names go: true puts them in
// the JSON body, false in the query string. It also makes forward send a body even when there are
// no fields. In the table below it is true for the POST, PUT and PATCH rows and false for the GET
// and DELETE rows.
RouteRow row(std::string name, std::string verb, std::string tmpl, bool bodyVerb, Names path,
             Names query, Names body) {
  // rawPathParams and headerParams stay empty for rows built here, so each path value of this
  // table goes through the escaping branch of substitute, with its refusal of dot segments, and no
  // field is sent as a header. The duration is text that registerHandlers parses before it binds
  // the row, so a malformed value stops registration there. StopPatience reads the same text for
  // the purchase row: 60 seconds here, plus the store's lock wait and one more second.
  return RouteRow{
      .name = std::move(name),
      .r = route{.method = std::move(verb),
                 .pathTmpl = std::move(tmpl),
                 .bodyVerb = bodyVerb,
                 .pathParams = std::move(path),
                 .rawPathParams = {},
                 .queryParams = std::move(query),
                 .bodyParams = std::move(body),
                 .headerParams = {}},
      .duration = "60s",
  };
}

}  // namespace

// Gives registerHandlers and StopPatience the same rows, so the deadline used for stopping cannot
// drift from the one the purchase handler was bound with. The table is built on the first call,
// and the language guarantees that this happens once even when threads race to it. forward takes
// its route by value, so a bound handler keeps its own copy and does not refer back to the table.
const std::vector<RouteRow>& CloudRoutes() {
  // Each placeholder in a template needs the same spelling in the path list: an unlisted one would
  // stay in the path with its braces, and a listed name is required from the caller. Query and
  // body names are optional, and they don't limit what is accepted: a "limit" given to
  // tellwyn.list_agents still reaches the query, though only "offset" is listed.
  // tellwyn.test_webhook must list "agentId" as a query name, since its leftovers go to the body.
  // The name tellwyn.buy_number must match kCaptured in register.cpp; otherwise the purchase loses
  // its captureWrap and StopPatience counts zero for it.
  static const std::vector<RouteRow> table = {
      row("tellwyn.usage", "GET", "/v1/usage", false, {}, {}, {}),
      row("tellwyn.usage_daily", "GET", "/v1/usage/daily", false, {}, {"days"}, {}),
      row("tellwyn.usage_monthly", "GET", "/v1/usage/monthly", false, {}, {"months"}, {}),
      row("tellwyn.usage_by_number", "GET", "/v1/usage/by-number", false, {}, {}, {}),
      row("tellwyn.usage_by_agent", "GET", "/v1/usage/by-agent", false, {}, {"period", "tz"}, {}),
      row("tellwyn.list_voices", "GET", "/v1/agents/voices", false, {}, {}, {}),
      row("tellwyn.list_agents", "GET", "/v1/agents", false, {}, {"offset"}, {}),
      row("tellwyn.create_agent", "POST", "/v1/agents", true, {}, {},
          {"ambientSound", "beginMessage", "denoisingMode", "enableBackchannel", "enableMessaging",
           "interruptionSensitivity", "language", "maxSilenceMs", "modelTier", "name", "sttMode",
           "systemPrompt", "transferNumber", "voice", "voiceMode", "voiceSpeed",
           "voicemailMessage"}),
      row("tellwyn.get_agent", "GET", "/v1/agents/{agent_id}", false, {"agent_id"}, {}, {}),
      row("tellwyn.update_agent", "PATCH", "/v1/agents/{agent_id}", true, {"agent_id"}, {},
          {"modelTier", "systemPrompt", "voice"}),
      row("tellwyn.delete_agent", "DELETE", "/v1/agents/{agent_id}", false, {"agent_id"}, {}, {}),
      row("tellwyn.attach_number", "POST", "/v1/agents/{agent_id}/numbers", true, {"agent_id"}, {},
          {"numberId"}),
      row("tellwyn.detach_number", "DELETE", "/v1/agents/{agent_id}/numbers/{number_id}", false,
          {"agent_id", "number_id"}, {}, {}),
      row("tellwyn.list_agent_conversations", "GET", "/v1/agents/{agent_id}/conversations", false,
          {"agent_id"}, {"limit", "offset"}, {}),
      row("tellwyn.list_agent_calls", "GET", "/v1/agents/{agent_id}/calls", false, {"agent_id"},
          {"limit", "offset"}, {}),
      row("tellwyn.list_numbers", "GET", "/v1/numbers", false, {}, {"offset"}, {}),
      row("tellwyn.buy_number", "POST", "/v1/numbers", true, {}, {},
          {"agentId", "areaCode", "country"}),
      row("tellwyn.get_number", "GET", "/v1/numbers/{number_id}", false, {"number_id"}, {}, {}),
      row("tellwyn.release_number", "DELETE", "/v1/numbers/{number_id}", false, {"number_id"}, {},
          {}),
      row("tellwyn.list_number_messages", "GET", "/v1/numbers/{number_id}/messages", false,
          {"number_id"}, {"after", "before", "limit"}, {}),
      row("tellwyn.list_number_calls", "GET", "/v1/numbers/{number_id}/calls", false, {"number_id"},
          {"limit", "offset"}, {}),
      row("tellwyn.get_contact_card", "GET", "/v1/numbers/{number_id}/contact-card", false,
          {"number_id"}, {}, {}),
      row("tellwyn.set_contact_card", "PUT", "/v1/numbers/{number_id}/contact-card", true,
          {"number_id"}, {}, {"avatarUrl", "displayName", "firstName", "lastName"}),
      row("tellwyn.delete_contact_card", "DELETE", "/v1/numbers/{number_id}/contact-card", false,
          {"number_id"}, {}, {}),
      row("tellwyn.send_message", "POST", "/v1/messages", true, {}, {},
          {"agent_id", "body", "from_number", "media_url", "media_urls", "number_id",
           "reply_to_message_id", "send_style", "to_number"}),
      row("tellwyn.react", "POST", "/v1/messages/{message_id}/reactions", true, {"message_id"}, {},
          {"reaction"}),
      row("tellwyn.list_calls", "GET", "/v1/calls", false, {},
          {"direction", "limit", "offset", "status"}, {}),
      row("tellwyn.place_call", "POST", "/v1/calls", true, {}, {},
          {"agentId", "fromNumberId", "initialGreeting", "systemPrompt", "toNumber", "variables",
           "voice"}),
      row("tellwyn.get_call", "GET", "/v1/calls/{call_id}", false, {"call_id"}, {}, {}),
      row("tellwyn.end_call", "POST", "/v1/calls/{call_id}/end", true, {"call_id"}, {}, {}),
      row("tellwyn.get_transcript", "GET", "/v1/calls/{call_id}/transcript", false, {"call_id"}, {},
          {}),
      row("tellwyn.list_conversations", "GET", "/v1/conversations", false, {}, {"offset"}, {}),
      row("tellwyn.get_conversation", "GET", "/v1/conversations/{conversation_id}", false,
          {"conversation_id"}, {"message_limit"}, {}),
      row("tellwyn.update_conversation", "PATCH", "/v1/conversations/{conversation_id}", true,
          {"conversation_id"}, {}, {"metadata"}),
      row("tellwyn.list_conversation_messages", "GET",
          "/v1/conversations/{conversation_id}/messages", false, {"conversation_id"},
          {"after", "before", "limit"}, {}),
      row("tellwyn.typing", "POST", "/v1/conversations/{conversation_id}/typing", true,
          {"conversation_id"}, {}, {}),
      row("tellwyn.set_background", "POST", "/v1/conversations/{conversation_id}/background", true,
          {"conversation_id"}, {}, {"image_url"}),
      row("tellwyn.clear_background", "DELETE", "/v1/conversations/{conversation_id}/background",
          false, {"conversation_id"}, {}, {}),
      row("tellwyn.list_contacts", "GET", "/v1/contacts", false, {}, {"limit", "offset", "search"},
          {}),
      row("tellwyn.create_contact", "POST", "/v1/contacts", true, {}, {},
          {"email", "name", "notes", "phoneNumber"}),
      row("tellwyn.get_contact", "GET", "/v1/contacts/{contact_id}", false, {"contact_id"}, {}, {}),
      row("tellwyn.update_contact", "PATCH", "/v1/contacts/{contact_id}", true, {"contact_id"}, {},
          {"email", "name", "notes", "phoneNumber"}),
      row("tellwyn.delete_contact", "DELETE", "/v1/contacts/{contact_id}", false, {"contact_id"},
          {}, {}),
      row("tellwyn.get_webhook", "GET", "/v1/webhooks", false, {}, {}, {}),
      row("tellwyn.set_webhook", "POST", "/v1/webhooks", true, {}, {},
          {"contextLimit", "timeout", "url"}),
      row("tellwyn.delete_webhook", "DELETE", "/v1/webhooks", false, {}, {}, {}),
      row("tellwyn.list_webhook_deliveries", "GET", "/v1/webhooks/deliveries", false, {},
          {"hours", "limit", "offset"}, {}),
      row("tellwyn.webhook_delivery_stats", "GET", "/v1/webhooks/deliveries/stats", false, {},
          {"hours"}, {}),
      row("tellwyn.test_webhook", "POST", "/v1/webhooks/test", true, {}, {"agentId"}, {}),
      row("tellwyn.get_agent_webhook", "GET", "/v1/agents/{agent_id}/webhook", false, {"agent_id"},
          {}, {}),
      row("tellwyn.set_agent_webhook", "POST", "/v1/agents/{agent_id}/webhook", true, {"agent_id"},
          {}, {"contextLimit", "timeout", "url"}),
      row("tellwyn.delete_agent_webhook", "DELETE", "/v1/agents/{agent_id}/webhook", false,
          {"agent_id"}, {}, {}),
  };
  // Returned by const reference, so callers walk the one shared table without copying it and
  // cannot change a row. The static keeps the reference valid after this function returns.
  return table;
}

}  // namespace tellwyn::methods
