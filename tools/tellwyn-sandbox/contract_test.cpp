// Every route's accepted and refused requests, generated from the contract table, through the
// sandbox in-process. The table itself is held to the route table and the help document in
// src/methods/contract_test.cpp.
#include "contract.hpp"

#include <gtest/gtest.h>

#include <set>

#include "sandbox.hpp"
#include "testing.hpp"

namespace tellwyn::sandbox {
namespace {

using testing::Caller;
using testing::Field;
using testing::TempDir;

// valid gives a value the fixture below accepts, as JSON.
std::string valid(const Param& p) {
  // Names are looked up before choices, forms and types, because an id or a voice has to exist in
  // the fixture and not just look right. numberId gets num_000002, the number that Fresh buys
  // without an agent, while number_id gets the agent's own num_000001.
  static const std::map<std::string_view, std::string> byName = {
      {"agentId", R"("agent_000001")"},
      {"agent_id", R"("agent_000001")"},
      {"numberId", R"("num_000002")"},
      {"number_id", R"("num_000001")"},
      {"fromNumberId", R"("num_000001")"},
      {"reply_to_message_id", R"("msg_000001")"},
      {"voice", R"("aria")"},
      {"from_number", R"("+14155552000")"},
  };
  if (auto it = byName.find(p.name); it != byName.end()) return it->second;
  // The first choice of the list will do; breaks covers a value outside it.
  if (!p.oneOf.empty()) return "\"" + std::string(p.oneOf[0]) + "\"";
  // A form is narrower than a type, so it decides first. A whole number is written as a quoted
  // string, which Call unwraps to plain digits when it goes into the query; a range value is
  // written as a bare JSON number.
  switch (p.form) {
    case Form::kWhole:
      return "\"" + std::to_string(static_cast<long long>(p.lo)) + "\"";
    case Form::kRange:
      return std::to_string(p.hi);
    case Form::kE164:
      return R"("+14155550111")";
    case Form::kDialable:
      return R"("+14155550112")";
    case Form::kDialableOrGroup:
      return R"("+15555550150")";
    case Form::kIsoTime:
      return R"("2026-01-01T00:00:00Z")";
    case Form::kAreaCode:
      return R"("212")";
    case Form::kUrl:
      return R"("http://127.0.0.1:9/hook")";
    case Form::kHttpsUrl:
      return R"("https://x.example/a.png")";
    case Form::kTimeZone:
      return R"("America/New_York")";
    case Form::kEmail:
      return R"("a@b.example")";
    case Form::kAny:
      break;
  }
  // Reached for kAny alone: with no form to satisfy, a value of the right JSON type is enough. The
  // array holds an https URL, so it also passes where the elements have the form kHttpsUrl.
  switch (p.type) {
    case Type::kBoolean:
      return "true";
    case Type::kNumber:
      return "1";
    case Type::kArray:
      return R"(["https://x.example/b.png"])";
    case Type::kObject:
      return R"({"k":"v"})";
    case Type::kString:
      break;
  }
  return R"("text")";
}

// Gives the bare id without JSON quotes, since Call pastes it into the path as it stands. A path
// parameter that is not in the table makes at() throw, so a new one has to be added here.
std::string pathId(std::string_view name) {
  static const std::map<std::string_view, std::string> ids = {
      {"agent_id", "agent_000001"},       {"number_id", "num_000001"},
      {"message_id", "msg_000001"},       {"call_id", "call_000001"},
      {"conversation_id", "conv_000001"}, {"contact_id", "contact_000001"}};
  return ids.at(name);
}

// Request is one call of a method as name -> JSON value.
using Payload = std::map<std::string, std::string>;

// Sends requests built from the contract table. Call starts a new sandbox for each request, so no
// request sees what an earlier one changed and the ids stay as Fresh describes them.
class ContractRequests : public ::testing::Test {
 protected:
  // Declared before alice_, whose file lies in this directory: members are constructed in this
  // order and destroyed in reverse.
  TempDir dir_;
  Caller alice_{dir_.Path("alice.json")};

  // Fresh is a sandbox with one of everything: agent_000001 with num_000001 (+14155552000),
  // num_000002, an iMessage thread conv_000001 with msg_000001, call_000001, contact_000001, a
  // contact card and both webhooks.
  std::unique_ptr<Sandbox> Fresh() {
    Options o;
    // The cases below read call_000001 with startedAt still null and a duration of 0, so nothing
    // may move the call along by itself.
    o.ticker = false;
    // 100000 cents is 1000 dollars, so the setup and the request under test do not run short.
    o.budgetCents = 100000;
    auto sb = std::make_unique<Sandbox>(o);
    // The order matters: ids are counted up as things are created, and later rows name what
    // earlier ones made. The first number belongs to agent_000001 and becomes num_000001; the
    // second has no agent and becomes num_000002.
    const std::pair<std::string, std::string> setup[] = {
        {"/v1/agents", R"({"name":"A","voiceMode":"hosted","systemPrompt":"Help."})"},
        {"/v1/numbers", R"({"agentId":"agent_000001","country":"US"})"},
        {"/v1/numbers", R"({"country":"US"})"},
        {"/v1/messages", R"({"agent_id":"agent_000001","to_number":"+15555550150","body":"hi"})"},
        {"/v1/calls", R"({"agentId":"agent_000001","toNumber":"+14155550100"})"},
        {"/v1/contacts", R"({"name":"C","phoneNumber":"+14155550999"})"},
        {"/v1/webhooks", R"({"url":"http://127.0.0.1:9/hook"})"},
        {"/v1/agents/agent_000001/webhook", R"({"url":"http://127.0.0.1:9/hook"})"},
    };
    for (const auto& [route, body] : setup) {
      // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
      // The route and the answer are printed, so a broken fixture shows here before the tests that
      // depend on it.
      Reply r = sb->Handle(alice_.Request("POST", route, body));
      EXPECT_EQ(r.status, 200) << route << " " << r.body;
    }
    // The card is set with PUT, so it cannot go through the POST loop above, and it needs
    // num_000001 to exist.
    Reply card = sb->Handle(
        alice_.Request("PUT", "/v1/numbers/num_000001/contact-card", R"({"displayName":"D"})"));
    EXPECT_EQ(card.status, 200) << card.body;
    return sb;
  }

  // Spreads the payload over the request: a name with a placeholder in the template goes into the
  // path, the rest into the body or the query by verb. With agent_id = agent_000001, a template
  // ending in /agents/{agent_id} ends in /agents/agent_000001.
  Reply Call(const Contract& c, const Payload& payload) {
    std::string path(c.tmpl);
    std::map<std::string, std::string> query;
    std::string body;
    bool bodyVerb = c.verb != "GET" && c.verb != "DELETE";
    for (const auto& [name, json] : payload) {
      std::string placeholder = "{" + name + "}";
      if (auto at = path.find(placeholder); at != std::string::npos) {
        path.replace(at, placeholder.size(), json);
      } else if (bodyVerb && !(c.method == "tellwyn.test_webhook" && name == "agentId")) {
        body += (body.empty() ? "" : ",") + ("\"" + name + "\":" + json);
      } else {
        // As the app sends it: a string's text, anything else its JSON.
        auto doc = Parse(json);
        // The text "5" in quotes becomes the query value 5, while true or 1.5 stays as written.
        query[name] = doc && doc->IsString() ? doc->GetString() : json;
      }
    }
    // A verb with a body sends {} even when no member is left, so that leaving out the last
    // required field still gives valid JSON.
    if (bodyVerb) body = "{" + body + "}";
    return Fresh()->Handle(alice_.Request(std::string(c.verb), path, body, query));
  }
};

// Broken is one value that breaks a rule of a parameter, and the words the refusal must hold.
struct Broken {
  // The kind of rule, as collected in rulesBroken; the names must match the set at the end of the
  // table test.
  std::string rule;
  // Takes the place of the valid value in an otherwise full request.
  std::string json;
  // Looked for as a part of the error text, so the start of a sentence is enough.
  std::string error;
};

std::string quotedText(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Goes through long long to lose the decimals that to_string gives a double: 366.0 becomes "366"
// in quotes.
std::string whole(double d) { return quotedText(std::to_string(static_cast<long long>(d))); }

// breaks gives, for every rule of p, a value that breaks it; keeps gives values at the edges of
// its rules that must pass.
std::vector<Broken> breaks(const Param& p) {
  std::string n(p.name);
  std::vector<Broken> out;
  // Body members alone have a JSON type to get wrong; path and query values arrive as text. A
  // string parameter gets the number 42, the other types get a string.
  if (p.in == In::kBody) {
    out.push_back({"type", p.type == Type::kString ? "42" : R"("x")", "field " + n + " must be a"});
  }
  if (!p.oneOf.empty()) out.push_back({"choice", R"("bogus")", "field " + n + " must be one of"});
  // Takes the wording from the form's own description, so the expected text follows a change
  // there.
  std::string shape = "field " + n + " must be " + std::string(methods::Describe(p.form).words);
  switch (p.form) {
    case Form::kWhole: {
      std::string want = "field " + n + " must be a whole number";
      out.push_back({"whole above", whole(p.hi + 1), want});
      // With a lower limit of 1 this sends "0"; with a limit of 0 it sends "-1".
      out.push_back({"whole below", p.lo > 0 ? whole(p.lo - 1) : R"("-1")", want});
      out.push_back({"whole fraction", R"("1.5")", want});
      break;
    }
    case Form::kRange:
      // One past each end: limits of 0.5 and 2 are tried with 3 and -0.5.
      out.push_back({"range above", std::to_string(p.hi + 1), "field " + n + " must be from"});
      out.push_back({"range below", std::to_string(p.lo - 1), "field " + n + " must be from"});
      break;
    case Form::kDialable:
    case Form::kDialableOrGroup:
      // 911 is no E.164 number either, yet the refusal must call it blocked, so the block check
      // has to come before the check of the shape.
      out.push_back({"blocked", R"("911")", n + " 911 is blocked"});
      out.push_back({"blocked", R"("+18002738255")", n + " +18002738255 is blocked"});
      // A number to dial must also be E.164, so these forms share the next case. kE164 by itself
      // has no blocked numbers to try.
      [[fallthrough]];
    case Form::kE164:
      out.push_back({"e164", R"("hello world")", "field " + n + " must be an E.164 number"});
      break;
    case Form::kIsoTime:
      out.push_back({"iso time", R"("yesterday")", shape});
      break;
    case Form::kAreaCode:
      // Three digits, as an area code has, but with a leading zero.
      out.push_back({"area code", R"("015")", shape});
      break;
    case Form::kUrl:
      out.push_back({"url", R"("ftp://127.0.0.1/hook")", shape});
      break;
    case Form::kHttpsUrl:
      out.push_back({"https url", R"("http://x.example/a.png")", shape});
      break;
    case Form::kTimeZone:
      out.push_back({"time zone", R"("Mars")", shape});
      break;
    case Form::kEmail:
      out.push_back({"email", R"("nobody")", shape});
      break;
    case Form::kAny:
      break;
  }
  if (p.type == Type::kArray) {
    // The refusal must name the element by its index, here [0].
    out.push_back({"element type", "[7]", "field " + n + "[0] must be a"});
    if (p.itemForm == Form::kHttpsUrl) {
      // The first element is good and the second is not, so the expected [1] shows that checking
      // goes on past the first.
      out.push_back({"element form", R"(["https://x.example/a.png","http://x.example/b.png"])",
                     "field " + n + "[1] must be an https:// URL"});
    }
  }
  return out;
}

// Both limits are inclusive, so each is sent as it is. Forms without limits have no edges and give
// an empty list.
std::vector<std::string> keeps(const Param& p) {
  switch (p.form) {
    case Form::kWhole:
      return {whole(p.lo), whole(p.hi)};
    case Form::kRange:
      return {std::to_string(p.lo), std::to_string(p.hi)};
    default:
      return {};
  }
}

TEST_F(ContractRequests, EveryRouteAcceptsItsFullRequestAndRefusesBrokenOnes) {
  std::set<std::string> rulesBroken;
  for (const Contract& c : Contracts()) {
    SCOPED_TRACE(std::string(c.method));
    // Holds optional parameters too, so one request shows that they are accepted together.
    Payload full;
    for (const Param& p : c.params)
      full[std::string(p.name)] = p.in == In::kPath ? pathId(p.name) : valid(p);
    // This has to pass first: each variant below differs from it in one member, so a refusal can
    // be put down to that member.
    Reply ok = Call(c, full);
    EXPECT_TRUE(ok.status >= 200 && ok.status < 300) << ok.status << " " << ok.body;

    struct Variant {
      std::string name;
      Payload payload;
      std::string error;  // "" : accepted
    };
    std::vector<Variant> variants;
    Payload unknown = full;
    unknown["bogusField"] = R"("x")";
    // A pass-through method takes members it does not know, so the same request must then succeed.
    variants.push_back({"unknown field", unknown, c.passThrough ? "" : "unknown field bogusField"});
    for (const Param& p : c.params) {
      // Path values are not varied; without one the request would be for another route.
      if (p.in == In::kPath) continue;
      std::string n(p.name);
      if (p.required) {
        Payload missing = full;
        missing.erase(n);
        variants.push_back({"without " + n, missing, "missing required field " + n});
        rulesBroken.insert("required");
      }
      for (const Broken& b : breaks(p)) {
        Payload broken = full;
        broken[n] = b.json;
        variants.push_back({b.rule + " of " + n + ": " + b.json, broken, b.error});
        rulesBroken.insert(b.rule);
      }
      for (const std::string& json : keeps(p)) {
        Payload kept = full;
        kept[n] = json;
        variants.push_back({n + " " + json, kept, ""});
      }
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      // A new sandbox for each variant, so an accepted one cannot cause a conflict in the next.
      Reply r = Call(c, v.payload);
      if (v.error.empty()) {
        EXPECT_TRUE(r.status >= 200 && r.status < 300) << r.status << " " << r.body;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        // The error must start with the method name (position 0), then hold the words of the
        // broken rule anywhere.
        EXPECT_EQ(Field(r.body, "error").find(std::string(c.method) + ": "), 0u) << r.body;
        EXPECT_NE(Field(r.body, "error").find(v.error), std::string::npos) << r.body;
      }
    }
  }
  // Every kind of rule that the table holds was broken somewhere: a new form without a broken
  // value above shows here.
  EXPECT_EQ(rulesBroken,
            (std::set<std::string>{"area code", "blocked", "choice", "e164", "element form",
                                   "element type", "email", "https url", "iso time", "range above",
                                   "range below", "required", "time zone", "type", "url",
                                   "whole above", "whole below", "whole fraction"}));
}

// What the real service refuses or promises, case by case.
TEST_F(ContractRequests, RulesAcrossFieldsAndPromisedAnswers) {
  // inAnswer is searched for in the raw body, for refusals and successes alike, so expected JSON
  // must match in member order and spacing.
  struct Case {
    std::string method, route, body;
    std::map<std::string, std::string> query;
    int status;
    std::string inAnswer;
  };
  // Rules that the table test cannot generate, because they join two fields, depend on stored data
  // or concern the answer. A second contact with the fixture's +14155550999 gives 409, for one.
  // The days rows sit on both sides of the limits: 365 passes, 366 and 0 do not.
  const std::vector<Case> cases = {
      {"POST",
       "/v1/messages",
       R"({"agent_id":"agent_000001","to_number":"hello world","body":"x"})",
       {},
       400,
       "must be an E.164 number"},
      {"POST", "/v1/calls", R"({"agentId":"agent_000001","toNumber":"+1988"})", {}, 400, "blocked"},
      {"POST",
       "/v1/calls",
       R"({"agentId":"agent_000001","toNumber":"+18002738255"})",
       {},
       400,
       "blocked"},
      {"POST",
       "/v1/agents",
       R"({"name":"H","voiceMode":"hosted"})",
       {},
       400,
       "systemPrompt is required when voiceMode is"},
      {"POST", "/v1/agents", R"({"name":"V","voice":"nobody"})", {}, 400, "not a voice_id"},
      {"POST", "/v1/agents", R"({"name":"S","voiceSpeed":2.5})", {}, 400, "from 0.5 to 2"},
      {"POST", "/v1/agents", R"({"name":"D"})", {}, 200, R"("voice":"skylar")"},
      {"PATCH",
       "/v1/agents/agent_000001",
       R"({"beginMessage":"Hi!"})",
       {},
       200,
       R"("beginMessage":"Hi!")"},
      {"PATCH", "/v1/agents/agent_000001", R"({"voiceMode":"bogus"})", {}, 400, "must be one of"},
      {"PATCH", "/v1/agents/agent_000001", R"({"id":"x"})", {}, 400, "id cannot be changed"},
      {"POST",
       "/v1/contacts",
       R"({"name":"C2","phoneNumber":"+14155550999"})",
       {},
       409,
       "already exists"},
      {"GET", "/v1/usage/daily", "", {}, 200, "\"date\""},
      {"GET", "/v1/usage/daily", "", {{"days", "365"}}, 200, "\"date\""},
      {"GET", "/v1/usage/daily", "", {{"days", "366"}}, 400, "from 1 to 365"},
      {"GET", "/v1/usage/daily", "", {{"days", "0"}}, 400, "from 1 to 365"},
      {"GET",
       "/v1/agents/voices",
       "",
       {},
       200,
       R"("voice_id":"skylar","voice_name":"Skylar — Friendly Guide")"},
      {"GET", "/v1/agents", "", {{"limit", "5"}}, 400, "unknown field limit"},
      {"GET",
       "/v1/numbers/num_000001/messages",
       "",
       {{"after", "yesterday"}},
       400,
       "ISO 8601 time"},
      // Members the help texts promise.
      {"GET", "/v1/calls/call_000001", "", {}, 200, R"("transcripts":[])"},
      {"GET", "/v1/calls/call_000001", "", {}, 200, R"("durationSeconds":0)"},
      {"GET", "/v1/calls/call_000001", "", {}, 200, R"("startedAt":null,"endedAt":null)"},
      {"GET", "/v1/usage", "", {}, 200, R"("used":2,"limit":5,"remaining":3)"},
      {"POST", "/v1/webhooks", R"({"url":"http://127.0.0.1:9/x"})", {}, 200, R"("secret":"whsec_)"},
      {"GET", "/v1/numbers/num_000001/messages", "", {}, 200, R"("direction":"outbound")"},
      {"GET", "/v1/conversations/conv_000001", "", {}, 200, R"("messages":[{)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + " " + c.body);
    // Each case starts from the fixture, so the rows can be reordered or removed freely.
    Reply r = Fresh()->Handle(alice_.Request(c.method, c.route, c.body, c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.inAnswer), std::string::npos) << r.body;
  }
  // usage_daily counts 30 days unless told otherwise, as its help text says.
  Reply daily = Fresh()->Handle(alice_.Request("GET", "/v1/usage/daily"));
  auto doc = Parse(daily.body);
  // Stops here if the answer does not parse, since the next line dereferences it.
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["days"].Size(), 30u);
}

}  // namespace
}  // namespace tellwyn::sandbox
