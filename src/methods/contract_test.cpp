// The contract against the route table and the help document, and its checker case by case.
#include "methods/contract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "methods/help.hpp"
#include "methods/routes.hpp"

namespace tellwyn::methods {
namespace {

// Compares whole strings byte by byte, so case matters: agentId does not match agent_id. An empty
// list gives false, so a route without path parameters falls through to the next choice.
bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Walks both tables by index, so the contracts must stand in the same order as the routes, not
// merely cover the same names.
TEST(Contract, FollowsTheRouteTable) {
  const auto& routes = CloudRoutes();
  // A fatal check, since the loop indexes Contracts() up to the size of the route table.
  ASSERT_EQ(Contracts().size(), routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Contract& c = Contracts()[i];
    const route& r = routes[i].r;
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(c.method, routes[i].name);
    // Compares addresses, not contents: the lookup must hand out the very element stored in
    // Contracts(). A copy would fail here, and so would two rows with one name, since a lookup by
    // name gives one address for both.
    EXPECT_EQ(ContractFor(routes[i].name), &c);
    EXPECT_EQ(c.verb, r.method);
    EXPECT_EQ(c.tmpl, r.pathTmpl);
    for (const Param& p : c.params) {
      SCOPED_TRACE(std::string(p.name));
      // Members the table does not name go to the body of a body verb, else to the query.
      In where = has(r.pathParams, p.name)    ? In::kPath
                 : has(r.queryParams, p.name) ? In::kQuery
                 : r.bodyVerb                 ? In::kBody
                                              : In::kQuery;
      // The path list wins over the query list, and the verb decides only for names in neither. So
      // a name listed only in bodyParams is expected in the body when bodyVerb is set and in the
      // query when it is not.
      EXPECT_EQ(p.in, where);
      // The choice above gives some place even to a misspelt name, so the name itself needs this
      // separate check.
      EXPECT_TRUE(has(r.pathParams, p.name) || has(r.queryParams, p.name) ||
                  has(r.bodyParams, p.name))
          << "a parameter the route table does not name";
    }
  }
}

// Every cloud method's parameters, as the help document states them: names, required set, type
// word, choices, the largest whole number and the pass-through note. Each difference is listed
// with the method, so that a failure says where the two part.
TEST(Contract, AgreesWithTheHelpDocument) {
  // Counts the rows that reach the contract checks. The fixed total at the end keeps an empty or
  // shortened table from passing because the loop had nothing to look at.
  int cloud = 0;
  for (const methodDoc& d : helpMethods()) {
    if (d.Plane != "cloud") {
      // Methods of the local plane have no contract, so looking up tellwyn.help or
      // tellwyn.mynumber must give null.
      EXPECT_EQ(ContractFor(d.Method), nullptr) << d.Method;
      continue;
    }
    ++cloud;
    SCOPED_TRACE(d.Method);
    const Contract* c = ContractFor(d.Method);
    // Fatal, because c is dereferenced below. One cloud row without a contract therefore ends the
    // test before the later rows and the final count are looked at.
    ASSERT_NE(c, nullptr);
    // Sets make the comparison independent of the order in which the contract lists its
    // parameters.
    std::set<std::string> helpNames, ours, helpRequired, ourRequired;
    for (const auto& [name, desc] : d.Params) {
      helpNames.insert(name);
      // Only the exact mark with its parentheses counts. The systemPrompt text of
      // tellwyn.create_agent says "Required if voiceMode=hosted." and so leaves that parameter
      // optional here.
      if (desc.find("(required)") != std::string::npos) helpRequired.insert(name);
    }
    for (const Param& p : c->params) {
      ours.insert(std::string(p.name));
      if (p.required) ourRequired.insert(std::string(p.name));
    }
    EXPECT_EQ(ours, helpNames);
    EXPECT_EQ(ourRequired, helpRequired);
    // The help table has no field for pass-through; the phrase "any agent field" in a parameter's
    // description stands for it. The summary is not searched, so for tellwyn.update_agent it is
    // the systemPrompt text that sets this.
    bool saysPassThrough = false;
    for (const Param& p : c->params) {
      SCOPED_TRACE(std::string(p.name));
      auto it = d.Params.find(std::string(p.name));
      // A name that the help lacks has already failed the set comparison above; skipping it keeps
      // the end iterator from being dereferenced.
      if (it == d.Params.end()) continue;
      const std::string& desc = it->second;
      saysPassThrough = saysPassThrough || desc.find("any agent field") != std::string::npos;
      // The type word is what stands before the first space: "string — page size" gives "string".
      // A description without a space is compared whole, because substr takes everything when find
      // returns npos.
      EXPECT_EQ(desc.substr(0, desc.find(' ')), TypeName(p.type)) << desc;
      // Choices are looked up as substrings, so the help may write turbo|balanced|max in one row
      // and put each word in quotation marks in another.
      for (std::string_view choice : p.oneOf) {
        EXPECT_NE(desc.find(choice), std::string::npos) << choice << " not in " << desc;
      }
      // In "string — how many days back (default 30, max 365)" the text after "max " is "365)";
      // stod reads 365 and stops at the parenthesis. That must equal the upper bound of the
      // contract.
      if (auto max = desc.find("max "); max != std::string::npos && p.form == Form::kWhole) {
        EXPECT_EQ(p.hi, std::stod(desc.substr(max + 4))) << desc;
      }
    }
    EXPECT_EQ(c->passThrough, saysPassThrough);
  }
  // The 54 help rows less the two local ones. Adding or removing a cloud method means changing
  // this number together with the tables.
  EXPECT_EQ(cloud, 52);
}

// Parameters of every kind the table uses, for the checker's cases.
const Param kDays{.name = "days", .in = In::kQuery, .form = Form::kWhole, .lo = 1, .hi = 365};
// Both bounds belong to the range: the cases below keep 0.5 and 2 and refuse 2.0001.
const Param kSpeed{
    .name = "voiceSpeed", .type = Type::kNumber, .form = Form::kRange, .lo = 0.5, .hi = 2};
// No type is given and the cases expect a string, so they also pin down the default type. Choices
// are case-sensitive: "max" is kept, "Max" refused.
const Param kTier{.name = "modelTier", .oneOf = {"turbo", "balanced", "max"}};
// Takes a number to dial or a group id. A group id needs something after its prefix, so grp_1 is
// kept and grp_ refused, while a blocked number gets a message of its own.
const Param kTo{.name = "to_number", .required = true, .form = Form::kDialableOrGroup};
const Param kMedia{.name = "media_urls",
                   .type = Type::kArray,
                   .items = Type::kString,
                   .itemForm = Form::kHttpsUrl};
const Param kVars{.name = "variables", .type = Type::kObject};
const Param kFlag{.name = "enableMessaging", .type = Type::kBoolean};

TEST(CheckValue, TypesFormsChoicesBoundsAndElements) {
  struct Case {
    const Param* p;
    // The raw JSON text of one value, so a string case carries its own quotation marks; this is
    // what tells the number 1 from the string "1".
    std::string json;
    std::string error;  // "" : kept
  };
  // The number -1e400 is beyond the range of a double; it is expected to become -inf and fail the
  // bounds, not to be refused as malformed.
  const Case cases[] = {
      {&kSpeed, "0.5", ""},
      {&kSpeed, "2", ""},
      {&kSpeed, "2.0001", "field voiceSpeed must be from 0.5 to 2, not 2.0001"},
      {&kSpeed, "-1e400", "field voiceSpeed must be from 0.5 to 2, not -inf"},
      {&kSpeed, R"("1")", "field voiceSpeed must be a number, not string"},
      {&kFlag, "false", ""},
      {&kFlag, "1", "field enableMessaging must be a boolean, not number"},
      {&kVars, R"({"a":[1]})", ""},
      {&kVars, "[]", "field variables must be an object, not array"},
      {&kTier, R"("max")", ""},
      {&kTier, R"("Max")", R"(field modelTier must be one of turbo, balanced, max, not "Max")"},
      {&kTier, "null", "field modelTier must be a string, not null"},
      // Escapes are decoded before the form is checked.
      {&kTo, R"("\u002b14155550100")", ""},
      {&kTo, R"("grp_1")", ""},
      {&kTo, R"("grp_")", "field to_number must be an E.164 number such as +14155551234"},
      {&kTo, R"("+1911")", "to_number +1911 is blocked"},
      {&kMedia, "[]", ""},
      {&kMedia, R"(["https://a.example/1.png","https://b.example/2.png"])", ""},
      {&kMedia, R"(["https://a.example/1.png","http://b.example"])",
       R"(field media_urls[1] must be an https:// URL, not "http://b.example")"},
      {&kMedia, R"([7])", "field media_urls[0] must be a string, not number"},
      {&kMedia, R"("https://a.example")", "field media_urls must be an array, not string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto why = CheckValue(*c.p, c.json);
    if (c.error.empty()) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      // The expected text has to be the beginning of the message, so a case may leave off a long
      // tail: for +1911 it stops after "is blocked".
      EXPECT_EQ(why->find(c.error), 0u) << *why;
    }
  }
}

// Query values arrive as plain text, so the cases carry no JSON quotation marks, and a whole
// number is judged by its characters.
TEST(CheckText, QueryTextsOfWholeNumbersAndForms) {
  const Param tz{.name = "tz", .in = In::kQuery, .form = Form::kTimeZone};
  const Param after{.name = "after", .in = In::kQuery, .form = Form::kIsoTime};
  struct Case {
    const Param* p;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {&kDays, "1", ""},
      {&kDays, "365", ""},
      {&kDays, "0", R"(field days must be a whole number from 1 to 365, not "0")"},
      {&kDays, "366", "from 1 to 365"},
      {&kDays, "3.5", "from 1 to 365"},
      {&kDays, "-1", "from 1 to 365"},
      // Twelve digits at most, so that the text always fits a double exactly.
      {&kDays, "0000000000030", "from 1 to 365"},
      {&kDays, "000000000030", ""},
      {&tz, "UTC", ""},
      {&tz, "America/New_York", ""},
      {&tz, "Europe/", "must be an IANA time zone"},
      {&after, "2026-01-02T03:04:05.5+01:00", ""},
      {&after, "2026-01-02 03:04:05Z", "must be an ISO 8601 time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto why = CheckText(*c.p, c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      // The text may stand anywhere in the message, unlike the prefix test for CheckValue, because
      // several cases give only the part that states the rule.
      EXPECT_NE(why->find(c.error), std::string::npos) << *why;
    }
  }
}

TEST(Check, WholeRequests) {
  const Contract& send = *ContractFor("tellwyn.send_message");
  const Contract& daily = *ContractFor("tellwyn.usage_daily");
  const Contract& update = *ContractFor("tellwyn.update_agent");
  const Contract& usage = *ContractFor("tellwyn.usage");
  // The three required members without braces, so that a case can add members behind them or leave
  // off the closing brace to make broken JSON.
  const std::string ok = R"("agent_id":"a","body":"hi","to_number":"+14155550100")";
  struct Case {
    std::string name;
    const Contract* c;
    std::map<std::string, std::string> query;
    std::string body;
    std::string error;  // "" : kept; else the whole text
  };
  // The order of the checks is fixed here too: with toNumber unknown and to_number missing, the
  // unknown name is the one reported. Place matters as well: days is a query parameter, so in the
  // body it counts as unknown.
  const Case cases[] = {
      {"complete", &send, {}, "{" + ok + "}", ""},
      {"a null member is absent",
       &send,
       {},
       R"({"agent_id":"a","body":"hi","to_number":null})",
       "tellwyn.send_message: missing required field to_number"},
      {"unknown before missing",
       &send,
       {},
       R"({"agent_id":"a","body":"hi","toNumber":"+14155550100"})",
       "tellwyn.send_message: unknown field toNumber (this method takes agent_id, body, "
       "from_number, media_url, media_urls, number_id, reply_to_message_id, send_style, "
       "to_number)"},
      {"a query parameter in the body",
       &daily,
       {},
       R"({"days":"3"})",
       "tellwyn.usage_daily: unknown field days (this method takes days)"},
      {"two unknown",
       &usage,
       {{"a", "1"}, {"b", "2"}},
       "",
       "tellwyn.usage: unknown fields a, b (this method takes no other fields)"},
      {"an empty query text is absent", &daily, {{"days", ""}}, "", ""},
      {"a query text",
       &daily,
       {{"days", "400"}},
       "",
       R"(tellwyn.usage_daily: field days must be a whole number from 1 to 365, not "400")"},
      {"pass-through keeps other members",
       &update,
       {},
       R"({"beginMessage":"Hi","modelTier":"max"})",
       ""},
      {"pass-through still checks its own",
       &update,
       {},
       R"({"beginMessage":"Hi","modelTier":"fast"})",
       R"(tellwyn.update_agent: field modelTier must be one of turbo, balanced, max, not "fast")"},
      {"the first of duplicates counts",
       &send,
       {},
       "{" + ok + R"(,"send_style":"loud","send_style":"bogus"})",
       ""},
      {"a body that is no object",
       &send,
       {},
       "[1]",
       "tellwyn.send_message: the request body must be a JSON object"},
      {"a body that is no JSON",
       &send,
       {},
       "{" + ok,
       "tellwyn.send_message: the request body must be a JSON object"},
      {"no body", &send, {}, "", "tellwyn.send_message: missing required field agent_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets the same path entry. It does not stand in for a body member, since "no body"
    // still lacks agent_id, and methods without such a path parameter do not report it as unknown.
    auto why = Check(*c.c, {.path = {{"agent_id", "a"}}, .query = c.query, .body = c.body});
    if (c.error.empty()) {
      EXPECT_FALSE(why) << *why;
    } else {
      // The whole message must match. The marker replaces an absent error, so a request kept by
      // mistake fails with a readable text instead of reading an empty optional.
      EXPECT_EQ(why.value_or("(kept)"), c.error);
    }
  }
}

// Payloads as a model writes them from the published schema: whole numbers as JSON integers,
// path parameters as members, the app's own rule of the last duplicate.
TEST(CheckPayload, ChecksWhatTheSchemaPublishes) {
  struct Case {
    std::string name, method, payload;
    std::string error;  // "" : kept; else the whole text
  };
  // Whole numbers must be JSON integers here: 30 is kept, while "30" and 30.0 are refused. Of days
  // 3 and then 0 the error names 0, so the last duplicate decides, the opposite of Check. The
  // value ".." is refused because a URL path reads such a segment as a step to the parent.
  const Case cases[] = {
      {"no payload, nothing required", "tellwyn.usage", "", ""},
      {"an empty object", "tellwyn.usage", "{}", ""},
      {"an unknown member", "tellwyn.buy_number", R"({"country":"US","agent_id":"a1"})",
       "tellwyn.buy_number: unknown field agent_id (this method takes agentId, areaCode, "
       "country)"},
      {"path and body together", "tellwyn.send_message",
       R"({"agent_id":"a","body":"hi","to_number":"+14155550100"})", ""},
      {"a missing path parameter", "tellwyn.get_agent", "{}",
       "tellwyn.get_agent: missing required field agent_id"},
      {"a null path parameter is missing", "tellwyn.get_agent", R"({"agent_id":null})",
       "tellwyn.get_agent: missing required field agent_id"},
      {"a path parameter that is a number", "tellwyn.get_agent", R"({"agent_id":5})",
       "tellwyn.get_agent: field agent_id must be a string, not number"},
      {"a path parameter that climbs", "tellwyn.get_agent", R"({"agent_id":".."})",
       R"(tellwyn.get_agent: field agent_id must not be empty, "." or "..")"},
      {"a whole number", "tellwyn.usage_daily", R"({"days":30})", ""},
      {"a whole number as text", "tellwyn.usage_daily", R"({"days":"30"})",
       "tellwyn.usage_daily: field days must be an integer, not string"},
      {"a whole number with a fraction", "tellwyn.usage_daily", R"({"days":30.0})",
       R"(tellwyn.usage_daily: field days must be a whole number from 1 to 365, not "30.0")"},
      {"a whole number out of bounds", "tellwyn.usage_daily", R"({"days":0})",
       R"(tellwyn.usage_daily: field days must be a whole number from 1 to 365, not "0")"},
      {"a body rule", "tellwyn.send_message", R"({"agent_id":"a","body":"hi","to_number":"911"})",
       "tellwyn.send_message: to_number 911 is blocked: emergency (911), N11 and crisis numbers "
       "cannot be called or texted"},
      {"the last of duplicates counts", "tellwyn.usage_daily", R"({"days":3,"days":0})",
       R"(tellwyn.usage_daily: field days must be a whole number from 1 to 365, not "0")"},
      {"pass-through keeps other members", "tellwyn.update_agent",
       R"({"agent_id":"a","beginMessage":"Hi","anything":1})", ""},
      {"arguments that are no object", "tellwyn.usage", "[]",
       "tellwyn.usage: the arguments must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Contract* contract = ContractFor(c.method);
    ASSERT_NE(contract, nullptr);
    auto why = CheckPayload(*contract, c.payload);
    if (c.error.empty()) {
      EXPECT_FALSE(why) << *why;
    } else {
      EXPECT_EQ(why.value_or("(kept)"), c.error);
    }
  }
}

// The patterns published in schemas accept exactly what the checker accepts, but for the blocked
// numbers, which no pattern lists.
TEST(Describe, PatternsAgreeWithTheChecker) {
  struct Case {
    Form form;
    std::vector<std::string> values;
  };
  // The lists mix values to keep and values to refuse without saying which. The test asks only
  // that pattern and checker agree, so a new value needs no expected result.
  const Case cases[] = {
      {Form::kE164,
       {"+14155550100",  "+12",          "+1415555010",  "+1415555010123",   "+10155550100",
        "+14150550100",  "+19115550100", "+14159110100", "+14155110100",     "+15555550199",
        "+442071838750", "+4420718",     "+4420718387",  "+234567890123456", "+2345678901234567",
        "+0123",         "+1",           "14155550100",  "+1415a",           "+1 415",
        "+1234567"}},
      {Form::kDialable, {"+14155550100", "+1911", "911", "+44"}},
      {Form::kDialableOrGroup, {"grp_x", "grp_", "grp", "+14155550100", "+0"}},
      {Form::kIsoTime,
       {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123-07:00", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04Z", "2026-01-02T03:04:05+0100", "2026-01-02t03:04:05z"}},
      {Form::kAreaCode, {"415", "200", "015", "115", "41", "4155"}},
      {Form::kUrl, {"http://x", "https://x", "http://", "https://", "ftp://x", "HTTP://x"}},
      {Form::kHttpsUrl, {"https://x", "https://", "http://x"}},
      {Form::kTimeZone,
       {"UTC", "America/New_York", "Etc/GMT+5", "a//b", "/a", "a/", "Utc", "America/New York",
        "Europe"}},
  };
  for (const Case& c : cases) {
    FormInfo info = Describe(c.form);
    ASSERT_FALSE(info.pattern.empty());
    ASSERT_FALSE(info.words.empty());
    std::regex re{std::string(info.pattern), std::regex::ECMAScript};
    const Param p{.name = "x", .form = c.form};
    for (const std::string& v : c.values) {
      SCOPED_TRACE(std::string(info.pattern) + " " + v);
      bool kept = !CheckText(p, v).has_value();
      // regex_search accepts a match anywhere, so a pattern must carry its own anchors to refuse
      // extra characters around a value. The right side adds back numbers of E.164 shape that the
      // checker refuses for being blocked, since the pattern still matches those.
      EXPECT_EQ(std::regex_search(v, re), kept || (Blocked(v) && IsE164(v)));
    }
  }
}

// The published type can differ from the type word in the help: days is "string" there but
// "integer" in the schema. voiceSpeed takes fractions and stays "number".
TEST(Contract, PublishesWholeNumbersAsIntegersAndArraysWithElements) {
  EXPECT_EQ(PayloadType(*ParamFor(*ContractFor("tellwyn.usage_daily"), "days")), "integer");
  EXPECT_EQ(PayloadType(*ParamFor(*ContractFor("tellwyn.create_agent"), "voiceSpeed")), "number");
  EXPECT_EQ(PayloadType(*ParamFor(*ContractFor("tellwyn.usage_by_agent"), "period")), "string");
  const Param* media = ParamFor(*ContractFor("tellwyn.send_message"), "media_urls");
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->items, Type::kString);
  EXPECT_EQ(media->itemForm, Form::kHttpsUrl);
  EXPECT_EQ(ParamFor(*ContractFor("tellwyn.send_message"), "mediaUrls"), nullptr);
}

TEST(Blocked, EmergencyN11AndCrisisNumbers) {
  for (const char* n : {"911", "+1911", "211", "+1611", "988", "+1988", "+18002738255", "741741"}) {
    EXPECT_TRUE(Blocked(n)) << n;
  }
  // Near misses: a full number that ends in 911, a blocked number with more digits behind it, and
  // 212 and 111, which are no N11 codes because N runs from 2 to 9 and two ones must follow.
  for (const char* n : {"+14155550911", "+1911555", "+15555550001", "+1212", "111"}) {
    EXPECT_FALSE(Blocked(n)) << n;
  }
}

}  // namespace
}  // namespace tellwyn::methods
