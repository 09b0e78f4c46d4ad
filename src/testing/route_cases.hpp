// The forwarding tables shared by the unit and the black-box tests of the routes, and the loops
// that run them against a recording broker.
//
// One call per cloud method and the request the broker must see for it. Each payload carries the
// method's path parameters, one declared parameter (if it has any) and the undeclared "Xtra",
// whose upper-case name sorts before every declared one and whose "&" must be escaped.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "ipc/envelope.hpp"
#include "testing/mock_broker.hpp"

namespace tellwyn::testing {

// One row pairs a call with the request it must cause. Query and body are compared as exact text,
// so a row also fixes the order and the escaping of fields. The views point at string literals,
// which lets the tables be constexpr.
struct RouteCase {
  std::string_view method;
  // The JSON the caller passes. Members that fill the path are used up there: in get_agent,
  // agent_id "ag-1" ends in "/v1/agents/ag-1" and appears in neither query nor body.
  std::string_view payload;
  // In this table the verb goes with the place of the remaining fields: GET and DELETE carry them
  // in the query; POST, PATCH and PUT in a JSON body. test_webhook is the exception, a POST with
  // agentId in the query and the rest in the body.
  std::string_view verb;
  std::string_view path;   // as on the wire
  // Form-encoded and sorted by name in byte order: "u&v" becomes u%26v, "d 1" becomes d+1, and
  // "Xtra" comes before "days" because upper-case letters have the lower codes.
  std::string_view query;  // "" for none
  std::string_view body;   // "" for no body at all
};

// The size is written out, so change it together with the rows: too many rows do not compile,
// while too few leave blank entries at the end that the loop would run as calls with an empty
// method. To read a row, take update_agent: agent_id fills the path, and modelTier and Xtra form
// the body, with Xtra first. The same name can play different parts: send_message has no path
// parameter, so its agent_id stays in the body.
inline constexpr std::array<RouteCase, 52> kRouteCases = {{
    {"tellwyn.usage", R"({"Xtra":"u&v"})", "GET", "/v1/usage", "Xtra=u%26v", R"()"},
    {"tellwyn.usage_daily", R"({"days":"d 1","Xtra":"u&v"})", "GET", "/v1/usage/daily",
     "Xtra=u%26v&days=d+1", R"()"},
    {"tellwyn.usage_monthly", R"({"months":"d 1","Xtra":"u&v"})", "GET", "/v1/usage/monthly",
     "Xtra=u%26v&months=d+1", R"()"},
    {"tellwyn.usage_by_number", R"({"Xtra":"u&v"})", "GET", "/v1/usage/by-number", "Xtra=u%26v",
     R"()"},
    {"tellwyn.usage_by_agent", R"({"period":"d 1","Xtra":"u&v"})", "GET", "/v1/usage/by-agent",
     "Xtra=u%26v&period=d+1", R"()"},
    {"tellwyn.list_voices", R"({"Xtra":"u&v"})", "GET", "/v1/agents/voices", "Xtra=u%26v", R"()"},
    {"tellwyn.list_agents", R"({"offset":"d 1","Xtra":"u&v"})", "GET", "/v1/agents",
     "Xtra=u%26v&offset=d+1", R"()"},
    {"tellwyn.create_agent", R"({"ambientSound":"d 1","Xtra":"u&v"})", "POST", "/v1/agents", "",
     R"({"Xtra":"u\u0026v","ambientSound":"d 1"})"},
    {"tellwyn.get_agent", R"({"agent_id":"ag-1","Xtra":"u&v"})", "GET", "/v1/agents/ag-1",
     "Xtra=u%26v", R"()"},
    {"tellwyn.update_agent", R"({"agent_id":"ag-1","modelTier":"d 1","Xtra":"u&v"})", "PATCH",
     "/v1/agents/ag-1", "", R"({"Xtra":"u\u0026v","modelTier":"d 1"})"},
    {"tellwyn.delete_agent", R"({"agent_id":"ag-1","Xtra":"u&v"})", "DELETE", "/v1/agents/ag-1",
     "Xtra=u%26v", R"()"},
    {"tellwyn.attach_number", R"({"agent_id":"ag-1","numberId":"d 1","Xtra":"u&v"})", "POST",
     "/v1/agents/ag-1/numbers", "", R"({"Xtra":"u\u0026v","numberId":"d 1"})"},
    {"tellwyn.detach_number", R"({"agent_id":"ag-1","number_id":"num-2","Xtra":"u&v"})", "DELETE",
     "/v1/agents/ag-1/numbers/num-2", "Xtra=u%26v", R"()"},
    {"tellwyn.list_agent_conversations", R"({"agent_id":"ag-1","limit":"d 1","Xtra":"u&v"})", "GET",
     "/v1/agents/ag-1/conversations", "Xtra=u%26v&limit=d+1", R"()"},
    {"tellwyn.list_agent_calls", R"({"agent_id":"ag-1","limit":"d 1","Xtra":"u&v"})", "GET",
     "/v1/agents/ag-1/calls", "Xtra=u%26v&limit=d+1", R"()"},
    {"tellwyn.list_numbers", R"({"offset":"d 1","Xtra":"u&v"})", "GET", "/v1/numbers",
     "Xtra=u%26v&offset=d+1", R"()"},
    {"tellwyn.buy_number", R"({"agentId":"d 1","Xtra":"u&v"})", "POST", "/v1/numbers", "",
     R"({"Xtra":"u\u0026v","agentId":"d 1"})"},
    {"tellwyn.get_number", R"({"number_id":"num-2","Xtra":"u&v"})", "GET", "/v1/numbers/num-2",
     "Xtra=u%26v", R"()"},
    {"tellwyn.release_number", R"({"number_id":"num-2","Xtra":"u&v"})", "DELETE",
     "/v1/numbers/num-2", "Xtra=u%26v", R"()"},
    {"tellwyn.list_number_messages", R"({"number_id":"num-2","after":"d 1","Xtra":"u&v"})", "GET",
     "/v1/numbers/num-2/messages", "Xtra=u%26v&after=d+1", R"()"},
    {"tellwyn.list_number_calls", R"({"number_id":"num-2","limit":"d 1","Xtra":"u&v"})", "GET",
     "/v1/numbers/num-2/calls", "Xtra=u%26v&limit=d+1", R"()"},
    {"tellwyn.get_contact_card", R"({"number_id":"num-2","Xtra":"u&v"})", "GET",
     "/v1/numbers/num-2/contact-card", "Xtra=u%26v", R"()"},
    {"tellwyn.set_contact_card", R"({"number_id":"num-2","avatarUrl":"d 1","Xtra":"u&v"})", "PUT",
     "/v1/numbers/num-2/contact-card", "", R"({"Xtra":"u\u0026v","avatarUrl":"d 1"})"},
    {"tellwyn.delete_contact_card", R"({"number_id":"num-2","Xtra":"u&v"})", "DELETE",
     "/v1/numbers/num-2/contact-card", "Xtra=u%26v", R"()"},
    {"tellwyn.send_message", R"({"agent_id":"d 1","Xtra":"u&v"})", "POST", "/v1/messages", "",
     R"({"Xtra":"u\u0026v","agent_id":"d 1"})"},
    {"tellwyn.react", R"({"message_id":"msg-3","reaction":"d 1","Xtra":"u&v"})", "POST",
     "/v1/messages/msg-3/reactions", "", R"({"Xtra":"u\u0026v","reaction":"d 1"})"},
    {"tellwyn.list_calls", R"({"direction":"d 1","Xtra":"u&v"})", "GET", "/v1/calls",
     "Xtra=u%26v&direction=d+1", R"()"},
    {"tellwyn.place_call", R"({"agentId":"d 1","Xtra":"u&v"})", "POST", "/v1/calls", "",
     R"({"Xtra":"u\u0026v","agentId":"d 1"})"},
    {"tellwyn.get_call", R"({"call_id":"call-4","Xtra":"u&v"})", "GET", "/v1/calls/call-4",
     "Xtra=u%26v", R"()"},
    {"tellwyn.end_call", R"({"call_id":"call-4","Xtra":"u&v"})", "POST", "/v1/calls/call-4/end", "",
     R"({"Xtra":"u\u0026v"})"},
    {"tellwyn.get_transcript", R"({"call_id":"call-4","Xtra":"u&v"})", "GET",
     "/v1/calls/call-4/transcript", "Xtra=u%26v", R"()"},
    {"tellwyn.list_conversations", R"({"offset":"d 1","Xtra":"u&v"})", "GET", "/v1/conversations",
     "Xtra=u%26v&offset=d+1", R"()"},
    {"tellwyn.get_conversation",
     R"({"conversation_id":"conv-5","message_limit":"d 1","Xtra":"u&v"})", "GET",
     "/v1/conversations/conv-5", "Xtra=u%26v&message_limit=d+1", R"()"},
    {"tellwyn.update_conversation", R"({"conversation_id":"conv-5","metadata":"d 1","Xtra":"u&v"})",
     "PATCH", "/v1/conversations/conv-5", "", R"({"Xtra":"u\u0026v","metadata":"d 1"})"},
    {"tellwyn.list_conversation_messages",
     R"({"conversation_id":"conv-5","after":"d 1","Xtra":"u&v"})", "GET",
     "/v1/conversations/conv-5/messages", "Xtra=u%26v&after=d+1", R"()"},
    {"tellwyn.typing", R"({"conversation_id":"conv-5","Xtra":"u&v"})", "POST",
     "/v1/conversations/conv-5/typing", "", R"({"Xtra":"u\u0026v"})"},
    {"tellwyn.set_background", R"({"conversation_id":"conv-5","image_url":"d 1","Xtra":"u&v"})",
     "POST", "/v1/conversations/conv-5/background", "", R"({"Xtra":"u\u0026v","image_url":"d 1"})"},
    {"tellwyn.clear_background", R"({"conversation_id":"conv-5","Xtra":"u&v"})", "DELETE",
     "/v1/conversations/conv-5/background", "Xtra=u%26v", R"()"},
    {"tellwyn.list_contacts", R"({"limit":"d 1","Xtra":"u&v"})", "GET", "/v1/contacts",
     "Xtra=u%26v&limit=d+1", R"()"},
    {"tellwyn.create_contact", R"({"email":"d 1","Xtra":"u&v"})", "POST", "/v1/contacts", "",
     R"({"Xtra":"u\u0026v","email":"d 1"})"},
    {"tellwyn.get_contact", R"({"contact_id":"ct-6","Xtra":"u&v"})", "GET", "/v1/contacts/ct-6",
     "Xtra=u%26v", R"()"},
    {"tellwyn.update_contact", R"({"contact_id":"ct-6","email":"d 1","Xtra":"u&v"})", "PATCH",
     "/v1/contacts/ct-6", "", R"({"Xtra":"u\u0026v","email":"d 1"})"},
    {"tellwyn.delete_contact", R"({"contact_id":"ct-6","Xtra":"u&v"})", "DELETE",
     "/v1/contacts/ct-6", "Xtra=u%26v", R"()"},
    {"tellwyn.get_webhook", R"({"Xtra":"u&v"})", "GET", "/v1/webhooks", "Xtra=u%26v", R"()"},
    {"tellwyn.set_webhook", R"({"contextLimit":"d 1","Xtra":"u&v"})", "POST", "/v1/webhooks", "",
     R"({"Xtra":"u\u0026v","contextLimit":"d 1"})"},
    {"tellwyn.delete_webhook", R"({"Xtra":"u&v"})", "DELETE", "/v1/webhooks", "Xtra=u%26v", R"()"},
    {"tellwyn.list_webhook_deliveries", R"({"hours":"d 1","Xtra":"u&v"})", "GET",
     "/v1/webhooks/deliveries", "Xtra=u%26v&hours=d+1", R"()"},
    {"tellwyn.webhook_delivery_stats", R"({"hours":"d 1","Xtra":"u&v"})", "GET",
     "/v1/webhooks/deliveries/stats", "Xtra=u%26v&hours=d+1", R"()"},
    {"tellwyn.test_webhook", R"({"agentId":"d 1","Xtra":"u&v"})", "POST", "/v1/webhooks/test",
     "agentId=d+1", R"({"Xtra":"u\u0026v"})"},
    {"tellwyn.get_agent_webhook", R"({"agent_id":"ag-1","Xtra":"u&v"})", "GET",
     "/v1/agents/ag-1/webhook", "Xtra=u%26v", R"()"},
    {"tellwyn.set_agent_webhook", R"({"agent_id":"ag-1","contextLimit":"d 1","Xtra":"u&v"})",
     "POST", "/v1/agents/ag-1/webhook", "", R"({"Xtra":"u\u0026v","contextLimit":"d 1"})"},
    {"tellwyn.delete_agent_webhook", R"({"agent_id":"ag-1","Xtra":"u&v"})", "DELETE",
     "/v1/agents/ag-1/webhook", "Xtra=u%26v", R"()"},
}};

// The behaviours that single calls pin down: where each kind of field ends and how it is written.
struct ForwardCase {
  // Names the row in a failure trace, since several rows share a method and the method alone would
  // not tell them apart.
  std::string_view name;
  std::string_view method;
  // "", "null" and "{}" are three different inputs. The usage rows show that each leads to the
  // same bare GET without a query.
  std::string_view payload;  // "" for a request without payload
  std::string_view verb;
  // Path values are escaped more strictly than query values: "a/b c" becomes a%2Fb%20c, so a slash
  // cannot start a new segment, and a space is %20 rather than "+".
  std::string_view path;
  // Strings go in as their text, other values as the JSON text they were written in: [1, "x"]
  // keeps its inner space and becomes %5B1%2C+%22x%22%5D. Null and empty values are dropped, and
  // if nothing is left there is no query at all.
  std::string_view query;
  // Unlike the query, a body keeps null members. "{}" and "" differ: end_call with only its
  // call_id has no fields left and still sends "{}", while "" means that no body goes out.
  std::string_view body;
};

inline constexpr ForwardCase kForwardCases[] = {
    {"numeric path value", "tellwyn.get_agent", R"({"agent_id":42})", "GET", "/v1/agents/42", "",
     ""},
    {"slash and space in a path value", "tellwyn.get_agent", R"({"agent_id":"a/b c"})", "GET",
     "/v1/agents/a%2Fb%20c", "", ""},
    {"absent payload", "tellwyn.usage", "", "GET", "/v1/usage", "", ""},
    {"null payload", "tellwyn.usage", "null", "GET", "/v1/usage", "", ""},
    {"empty object payload", "tellwyn.usage", "{}", "GET", "/v1/usage", "", ""},
    {"undeclared limit joins the declared offset", "tellwyn.list_agents",
     R"({"offset":20,"limit":"5"})", "GET", "/v1/agents", "limit=5&offset=20", ""},
    {"detach fills both segments", "tellwyn.detach_number", R"({"agent_id":"a1","number_id":"n1"})",
     "DELETE", "/v1/agents/a1/numbers/n1", "", ""},
    {"send_message body holds exactly its members", "tellwyn.send_message",
     R"({"to_number":"+15550001","body":"hi"})", "POST", "/v1/messages", "",
     R"({"body":"hi","to_number":"+15550001"})"},
    {"message_limit in the query", "tellwyn.get_conversation",
     R"({"conversation_id":"c1","message_limit":3})", "GET", "/v1/conversations/c1",
     "message_limit=3", ""},
    {"update_agent sends undeclared fields in the body", "tellwyn.update_agent",
     R"({"agent_id":"a1","name":"Ann"})", "PATCH", "/v1/agents/a1", "", R"({"name":"Ann"})"},
    {"end_call sends an empty object", "tellwyn.end_call", R"({"call_id":"c9"})", "POST",
     "/v1/calls/c9/end", "", "{}"},
    {"typing sends an empty object", "tellwyn.typing", R"({"conversation_id":"c9"})", "POST",
     "/v1/conversations/c9/typing", "", "{}"},
    {"test_webhook alone", "tellwyn.test_webhook", R"({"agentId":"a1"})", "POST",
     "/v1/webhooks/test", "agentId=a1", "{}"},
    {"test_webhook splits query and body", "tellwyn.test_webhook",
     R"({"agentId":"a1","event":"call.ended"})", "POST", "/v1/webhooks/test", "agentId=a1",
     R"({"event":"call.ended"})"},
    {"objects and arrays in the query as their JSON text", "tellwyn.list_calls",
     R"({"status":{"a": 1},"direction":[1, "x"]})", "GET", "/v1/calls",
     "direction=%5B1%2C+%22x%22%5D&status=%7B%22a%22%3A+1%7D", ""},
    {"null and empty query values are left out", "tellwyn.list_calls",
     R"({"limit":null,"offset":"","status":"done"})", "GET", "/v1/calls", "status=done", ""},
    {"all query values empty: no '?'", "tellwyn.list_calls", R"({"limit":null,"offset":""})", "GET",
     "/v1/calls", "", ""},
    {"null body member kept", "tellwyn.send_message", R"({"body":null,"to_number":"+1"})", "POST",
     "/v1/messages", "", R"({"body":null,"to_number":"+1"})"},
    {"body values compacted and escaped", "tellwyn.create_contact",
     "{\"notes\" : { \"a\" : [ 1 , 2.50 ] , \"b\":\"x y\" },\n \"name\":\"<b>&\\u0041\"}", "POST",
     "/v1/contacts", "",
     R"({"name":"\u003cb\u003e\u0026\u0041","notes":{"a":[1,2.50],"b":"x y"}})"},
    {"body members in byte order", "tellwyn.create_agent",
     R"({"voice":"v","Zed":1,"ambientSound":true,"_x":0})", "POST", "/v1/agents", "",
     R"({"Zed":1,"_x":0,"ambientSound":true,"voice":"v"})"},
    {"Agent_ID is not agent_id", "tellwyn.list_agent_calls", R"({"agent_id":"a1","Agent_ID":"b2"})",
     "GET", "/v1/agents/a1/calls", "Agent_ID=b2", ""},
    {"later duplicate wins", "tellwyn.get_agent", R"({"agent_id":"old","agent_id":"new"})", "GET",
     "/v1/agents/new", "", ""},
    {"query text encoded", "tellwyn.list_contacts", R"({"search":"a b&c=d/é"})", "GET",
     "/v1/contacts", "search=a+b%26c%3Dd%2F%C3%A9", ""},
};

// Calls refused before anything is sent, with the error text the caller gets.
struct RefusedCase {
  // There is no verb or path to expect, because these calls must fail before a request is built
  // and sent.
  std::string_view method;
  std::string_view payload;
  // Compared whole, so any rewording of an error, even in its quotes, has to be made here as well.
  std::string_view want;
};

// Two failures are kept apart: a parameter that is absent, also because the payload is absent or
// null or the name differs in case, is "missing"; one that is present as "" or null "must not be
// empty". "." and ".." are refused because URL handling removes dot segments: /v1/agents/.. would
// turn into /v1/ and the call would address another resource. With agent_id given, detach_number
// names the parameter still lacking, number_id. The last rows are valid JSON but not objects, and
// their error names the type found.
inline constexpr RefusedCase kRefusedCases[] = {
    {"tellwyn.get_agent", "", R"(missing required path parameter "agent_id")"},
    {"tellwyn.get_agent", "null", R"(missing required path parameter "agent_id")"},
    {"tellwyn.get_agent", R"({"Agent_ID":"a1"})", R"(missing required path parameter "agent_id")"},
    {"tellwyn.get_agent", R"({"agent_id":""})", R"(path parameter "agent_id" must not be empty)"},
    {"tellwyn.get_agent", R"({"agent_id":null})", R"(path parameter "agent_id" must not be empty)"},
    {"tellwyn.detach_number", R"({"agent_id":"a1"})",
     R"(missing required path parameter "number_id")"},
    {"tellwyn.delete_agent", R"({"agent_id":".."})",
     R"(path parameter "agent_id" must not be "." or "..")"},
    {"tellwyn.get_call", R"({"call_id":"."})",
     R"(path parameter "call_id" must not be "." or "..")"},
    {"tellwyn.usage", "[1,2]",
     "payload must be a JSON object: json: cannot unmarshal array into Go value of type "
     "map[string]json.RawMessage"},
    {"tellwyn.usage", R"("text")",
     "payload must be a JSON object: json: cannot unmarshal string into Go value of type "
     "map[string]json.RawMessage"},
};

// RouteCall makes one call through the code under test (payload "" for none) and returns the
// answer envelope.
using RouteCall = std::function<ipc::Envelope(std::string_view method, std::string_view payload)>;
// CallerCheck checks the headers that name the caller: a unit test's fixed signer and the real
// one sign differently.
using CallerCheck = std::function<void(const RecordedRequest&)>;

// ExpectRequest checks one recorded request; body "" means the request must carry none.
inline void ExpectRequest(const RecordedRequest& r, std::string_view verb, std::string_view path,
                          std::string_view query, std::string_view body,
                          const CallerCheck& caller) {
  // EXPECT rather than ASSERT throughout, so that one run shows every difference in a request and
  // not just the first.
  EXPECT_EQ(r.method, verb);
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.query, query);
  // r.query is empty both for "/v1/usage" and for "/v1/usage?"; only hasQuery tells them apart.
  EXPECT_EQ(r.hasQuery, !query.empty()) << "an empty query must not leave a '?'";
  EXPECT_EQ(r.body, body);
  // The expected body also decides about the type: a request without a body must not declare one,
  // and "{}" counts as a body.
  if (body.empty()) {
    EXPECT_FALSE(r.Header("Content-Type").has_value()) << "no body, yet a Content-Type";
  } else {
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
  // Wanted on each request, with or without a body.
  EXPECT_EQ(r.Header("Accept").value_or(""), "application/json");
  // Left to the caller of the table, as the expected values depend on the signer in use.
  caller(r);
}

// TakeOnly returns the one request the broker saw and forgets it; it fails the test if there was
// not exactly one.
inline std::optional<RecordedRequest> TakeOnly(MockBroker& broker) {
  // This is a copy, taken before Clear() empties the broker's own list, so rs[0] is still valid at
  // the return.
  auto rs = broker.Requests();
  EXPECT_EQ(rs.size(), 1u);
  // Returns before Clear(), so if a call sent two requests they are counted again in the rows
  // after it; the first failing row is the one to look at.
  if (rs.size() != 1) return std::nullopt;
  // Makes room for the next row, which again expects a count of exactly one.
  broker.Clear();
  return rs[0];
}

// ExpectEveryCloudMethodSendsItsRequest runs kRouteCases: each call is answered with the
// broker's default {"ok":true} and sends exactly its one request.
inline void ExpectEveryCloudMethodSendsItsRequest(MockBroker& broker, const RouteCall& call,
                                                  const CallerCheck& caller) {
  // The broker must hold no requests on entry, or the first row would count them as its own.
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(c.method);
    // Returns once the answer is in, so the request is already recorded and TakeOnly need not
    // wait.
    auto reply = call(c.method, c.payload);
    EXPECT_EQ(reply.Type, ipc::kTypeReply) << reply.Error;
    // The broker's answer has to come back as the payload unchanged. This relies on the default
    // rule, so the broker passed in must have no route or rule that answers these paths
    // differently.
    EXPECT_EQ(reply.Payload, R"({"ok":true})");
    // Without exactly one request there is nothing to compare; TakeOnly has already failed the
    // test, and the loop goes on with the next method.
    if (auto r = TakeOnly(broker)) ExpectRequest(*r, c.verb, c.path, c.query, c.body, caller);
  }
}

// ExpectFieldsEndWhereTheRouteSays runs kForwardCases.
inline void ExpectFieldsEndWhereTheRouteSays(MockBroker& broker, const RouteCall& call,
                                             const CallerCheck& caller) {
  for (const auto& c : kForwardCases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.method, c.payload);
    // Only the kind of reply is checked here, with its error text shown on a mismatch; these rows
    // are about the request that was sent.
    EXPECT_EQ(reply.Type, ipc::kTypeReply) << reply.Error;
    if (auto r = TakeOnly(broker)) ExpectRequest(*r, c.verb, c.path, c.query, c.body, caller);
  }
}

// ExpectRefusedCallsSendNothing runs kRefusedCases: each gets its error and no request leaves.
inline void ExpectRefusedCallsSendNothing(const MockBroker& broker, const RouteCall& call) {
  for (const auto& c : kRefusedCases) {
    // The payload is part of the trace because get_agent alone has several rows. The views are
    // turned into strings first so that they can be joined with "+".
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.payload));
    auto reply = call(c.method, c.payload);
    EXPECT_EQ(reply.Type, ipc::kTypeErr);
    // A wrong text does not stop the loop, so one run lists each message that differs.
    EXPECT_EQ(reply.Error, c.want);
  }
  // One check after the loop covers all rows. Nothing is cleared in this function, so a request
  // recorded before it was called would fail the check too.
  EXPECT_TRUE(broker.Requests().empty());
}

}  // namespace tellwyn::testing
