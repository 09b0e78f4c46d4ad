// The contract table against the app's own help document and route table, and every route's
// accepted and refused requests, generated from the table.
#include "contract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "methods/help.hpp"
#include "methods/routes.hpp"
#include "sandbox.hpp"
#include "testing.hpp"

namespace tellwyn::sandbox {
namespace {

using testing::Caller;
using testing::Field;
using testing::TempDir;

std::string TypeWord(Type t) {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kNumber:
      return "number";
    case Type::kBoolean:
      return "boolean";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "?";
}

const methods::methodDoc& HelpRow(std::string_view method) {
  for (const auto& d : methods::helpMethods()) {
    if (d.Method == method) return d;
  }
  static const methods::methodDoc none;
  ADD_FAILURE() << "no help row for " << method;
  return none;
}

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(Contract, AgreesWithTheHelpDocumentAndTheRouteTable) {
  const auto& routes = methods::cloudRoutes();
  ASSERT_EQ(Contracts().size(), routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Contract& c = Contracts()[i];
    const methods::route& r = routes[i].r;
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(c.method, routes[i].name);
    EXPECT_EQ(c.verb, r.method);
    EXPECT_EQ(c.tmpl, r.pathTmpl);
    const auto& help = HelpRow(c.method).Params;
    std::set<std::string> helpNames, ours;
    for (const auto& [name, desc] : help) helpNames.insert(name);
    for (const Param& p : c.params) ours.insert(std::string(p.name));
    EXPECT_EQ(ours, helpNames);
    bool saysPassThrough = false;
    for (const Param& p : c.params) {
      SCOPED_TRACE(std::string(p.name));
      auto it = help.find(std::string(p.name));
      if (it == help.end()) continue;
      const std::string& desc = it->second;
      saysPassThrough = saysPassThrough || desc.find("any agent field") != std::string::npos;
      EXPECT_EQ(desc.substr(0, desc.find(' ')), TypeWord(p.type)) << desc;
      EXPECT_EQ(p.required, desc.find("(required)") != std::string::npos) << desc;
      for (std::string_view choice : p.oneOf) {
        EXPECT_NE(desc.find(choice), std::string::npos) << choice << " not in " << desc;
      }
      if (auto max = desc.find("max "); max != std::string::npos && p.form == Form::kWhole) {
        EXPECT_EQ(p.hi, std::stod(desc.substr(max + 4))) << desc;
      }
      In where = Has(r.pathParams, p.name)    ? In::kPath
                 : Has(r.queryParams, p.name) ? In::kQuery
                 : r.bodyVerb                 ? In::kBody
                                              : In::kQuery;
      EXPECT_EQ(p.in, where);
    }
    EXPECT_EQ(c.passThrough, saysPassThrough);
  }
}

// Valid gives a value the fixture below accepts, as JSON.
std::string Valid(const Param& p) {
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
  if (!p.oneOf.empty()) return "\"" + std::string(p.oneOf[0]) + "\"";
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
      return R"("+15550100150")";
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

std::string PathId(std::string_view name) {
  static const std::map<std::string_view, std::string> ids = {
      {"agent_id", "agent_000001"},       {"number_id", "num_000001"},
      {"message_id", "msg_000001"},       {"call_id", "call_000001"},
      {"conversation_id", "conv_000001"}, {"contact_id", "contact_000001"}};
  return ids.at(name);
}

// Request is one call of a method as name -> JSON value.
using Payload = std::map<std::string, std::string>;

class ContractRequests : public ::testing::Test {
 protected:
  TempDir dir;
  Caller alice{dir.Path("alice.json")};

  // Fresh is a sandbox with one of everything: agent_000001 with num_000001 (+14155552000),
  // num_000002, an iMessage thread conv_000001 with msg_000001, call_000001, contact_000001, a
  // contact card and both webhooks.
  std::unique_ptr<Sandbox> Fresh() {
    Options o;
    o.ticker = false;
    o.budgetCents = 100000;
    auto sb = std::make_unique<Sandbox>(o);
    const std::pair<std::string, std::string> setup[] = {
        {"/v1/agents", R"({"name":"A","voiceMode":"hosted","systemPrompt":"Help."})"},
        {"/v1/numbers", R"({"agentId":"agent_000001","country":"US"})"},
        {"/v1/numbers", R"({"country":"US"})"},
        {"/v1/messages", R"({"agent_id":"agent_000001","to_number":"+15550100150","body":"hi"})"},
        {"/v1/calls", R"({"agentId":"agent_000001","toNumber":"+14155550100"})"},
        {"/v1/contacts", R"({"name":"C","phoneNumber":"+14155550999"})"},
        {"/v1/webhooks", R"({"url":"http://127.0.0.1:9/hook"})"},
        {"/v1/agents/agent_000001/webhook", R"({"url":"http://127.0.0.1:9/hook"})"},
    };
    for (const auto& [route, body] : setup) {
      Reply r = sb->Handle(alice.Request("POST", route, body));
      EXPECT_EQ(r.status, 200) << route << " " << r.body;
    }
    Reply card = sb->Handle(
        alice.Request("PUT", "/v1/numbers/num_000001/contact-card", R"({"displayName":"D"})"));
    EXPECT_EQ(card.status, 200) << card.body;
    return sb;
  }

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
        query[name] = doc && doc->IsString() ? doc->GetString() : json;
      }
    }
    if (bodyVerb) body = "{" + body + "}";
    return Fresh()->Handle(alice.Request(std::string(c.verb), path, body, query));
  }
};

TEST_F(ContractRequests, EveryRouteAcceptsItsFullRequestAndRefusesBrokenOnes) {
  for (const Contract& c : Contracts()) {
    SCOPED_TRACE(std::string(c.method));
    Payload full;
    for (const Param& p : c.params)
      full[std::string(p.name)] = p.in == In::kPath ? PathId(p.name) : Valid(p);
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
    variants.push_back({"unknown field", unknown, c.passThrough ? "" : "unknown field bogusField"});
    for (const Param& p : c.params) {
      if (p.in == In::kPath) continue;
      std::string n(p.name);
      if (p.required) {
        Payload missing = full;
        missing.erase(n);
        variants.push_back({"without " + n, missing, "missing required field " + n});
      }
      if (p.in == In::kBody) {
        Payload wrong = full;
        wrong[n] = p.type == Type::kString ? "42" : R"("x")";
        variants.push_back({"wrong type of " + n, wrong, "field " + n + " must be a"});
      }
      if (!p.oneOf.empty()) {
        Payload bogus = full;
        bogus[n] = R"("bogus")";
        variants.push_back({"bad choice of " + n, bogus, "field " + n + " must be one of"});
      }
      if (p.form == Form::kDialable || p.form == Form::kDialableOrGroup) {
        Payload emergency = full;
        emergency[n] = R"("911")";
        variants.push_back({n + " 911", emergency, n + " 911 is blocked"});
      }
      if (p.form == Form::kWhole) {
        Payload over = full;
        over[n] = "\"" + std::to_string(static_cast<long long>(p.hi) + 1) + "\"";
        variants.push_back({n + " over its bound", over, "field " + n + " must be a whole number"});
      }
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      Reply r = Call(c, v.payload);
      if (v.error.empty()) {
        EXPECT_TRUE(r.status >= 200 && r.status < 300) << r.status << " " << r.body;
      } else {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(Field(r.body, "error").find(std::string(c.method) + ": "), 0u) << r.body;
        EXPECT_NE(Field(r.body, "error").find(v.error), std::string::npos) << r.body;
      }
    }
  }
}

// What the real service refuses or promises, case by case.
TEST_F(ContractRequests, RulesAcrossFieldsAndPromisedAnswers) {
  struct Case {
    std::string method, route, body;
    std::map<std::string, std::string> query;
    int status;
    std::string inAnswer;
  };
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
    Reply r = Fresh()->Handle(alice.Request(c.method, c.route, c.body, c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.inAnswer), std::string::npos) << r.body;
  }
  // usage_daily counts 30 days unless told otherwise, as its help text says.
  Reply daily = Fresh()->Handle(alice.Request("GET", "/v1/usage/daily"));
  auto doc = Parse(daily.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["days"].Size(), 30u);
}

TEST(Contract, BlockedNumbers) {
  for (const char* n : {"911", "+1911", "211", "+1611", "988", "+1988", "+18002738255", "741741"}) {
    EXPECT_TRUE(Blocked(n)) << n;
  }
  for (const char* n : {"+14155550911", "+1911555", "+15550100001", "+1212"}) {
    EXPECT_FALSE(Blocked(n)) << n;
  }
}

}  // namespace
}  // namespace tellwyn::sandbox
