/*
 * Checks what the client tells people and agent frameworks about the methods: parsed entries,
 * suggestions, plain text and tool definitions. Each test starts from BuiltinCatalog, so the
 * expected counts and wording follow the linked library's help document and contract, and a change
 * there has to be matched here. The text tests search for exact fragments, while the schema tests
 * parse the output of SchemaJSON again and compare it with fixed JSON or with
 * methods::Contracts().
 */
#include "catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

TEST(BuiltinCatalog, HoldsEveryMethodWithItsParameters) {
  const Catalog& c = BuiltinCatalog();
  // An ASSERT because front() and back() need a non-empty list. The same 54 is expected of the
  // lines in ListText and the tools in SchemaJSON, so adding a method changes those tests too.
  ASSERT_EQ(c.methods.size(), 54u);
  EXPECT_EQ(c.methods.front().method, "tellwyn.usage");
  EXPECT_EQ(c.methods.back().method, "tellwyn.help");
  EXPECT_EQ(c.durationClasses.at("med"), "~1-5s — moderate work");
  const MethodEntry* m = FindMethod(c, "tellwyn.place_call");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->duration, "med");
  // Stops the test before positions 0 and 5 are read from a shorter list.
  ASSERT_EQ(m->params.size(), 7u);
  EXPECT_EQ(m->params[0].name, "agentId");
  EXPECT_TRUE(m->params[0].required);
  EXPECT_EQ(m->params[0].description, "the agent placing the call (must have a number attached)");
  // The position holds because params keeps the document's byte order, not the required-first
  // order that DescribeText prints.
  const ParamDoc& vars = m->params[5];
  EXPECT_EQ(vars.name, "variables");
  EXPECT_EQ(vars.type, "object");
  EXPECT_FALSE(vars.required);
}

TEST(Suggest, NamesTheClosestMethods) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  // The swapped letters in "get_agnet" still find one name, a bare "webhook" fills all three
  // places, and a name close to nothing gives an empty list rather than a poor guess.
  const Case cases[] = {
      {"tellwyn.get_agnet", {"tellwyn.get_agent"}},
      {"tellwyn.usage_dayly", {"tellwyn.usage_daily"}},
      {"tellwyn.mynumbers", {"tellwyn.mynumber"}},
      {"tellwyn.webhook", {"tellwyn.get_webhook", "tellwyn.set_webhook", "tellwyn.delete_webhook"}},
      {"tellwyn.zzzzzzzzzzzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Comparing whole vectors checks the order as well as the names, so closest first is part of
    // the expectation.
    EXPECT_EQ(Suggest(BuiltinCatalog(), c.typed), c.want);
  }
}

TEST(DescribeText, ShowsParametersCostAndDuration) {
  const Catalog& c = BuiltinCatalog();
  std::string buy = DescribeText(c, *FindMethod(c, "tellwyn.buy_number"));
  // The spacing is part of each fragment: "country" is followed by three spaces and "areaCode" by
  // two, so that both rules start in the same column.
  for (std::string want : {
           "tellwyn.buy_number\n\nProvision a new US/CA phone number.",
           "plane:     cloud (utility)\n",
           "duration:  med (~1-5s — moderate work)\n",
           "cost:      COSTS $3.00 from your $5 Karvo budget (402 if it would overdraw).\n",
           // Required parameters first, each with the contract's rule before the document's words.
           "parameters:\n  country   string, required, one of US | CA — \\\"US\\\" | \\\"CA\\\"\n"
           "  agentId   string — attach the new number to this agent immediately\n"
           "  areaCode  string, a 3-digit area code such as \\\"415\\\" — 3-digit area code",
       }) {
    // The document keeps a quote in a description as it is; unescape the expectation.
    std::string w = want;
    // Each pass turns one backslash and quote into a bare quote, so the six characters \"US\"
    // become the four of "US". The loop ends because every replacement removes a backslash.
    for (std::size_t i; (i = w.find("\\\"")) != std::string::npos;) w.replace(i, 2, "\"");
    EXPECT_NE(buy.find(w), std::string::npos) << w << "\nin:\n" << buy;
  }
  struct Line {
    std::string method, line;
  };
  const Line lines[] = {
      {"tellwyn.usage_daily",
       "  days  integer, 1 to 365 — how many days back (default 30, max 365)\n"},
      {"tellwyn.create_agent", "  voiceSpeed               number, 0.5 to 2 — 0.5–2.0"},
      {"tellwyn.send_message", "  media_urls           array, each an https:// URL — multiple"},
      {"tellwyn.send_message",
       "  to_number            string, required, an E.164 number such as +14155551234 (not an "
       "emergency, N11 or crisis number) or an iMessage group id grp_... — recipient"},
      {"tellwyn.list_number_messages",
       "  after      string, an ISO 8601 time such as 2026-01-02T03:04:05Z — ISO timestamp"},
  };
  for (const Line& l : lines) {
    std::string text = DescribeText(c, *FindMethod(c, l.method));
    EXPECT_NE(text.find(l.line), std::string::npos) << l.line << "\nin:\n" << text;
  }
  // A local method has no contract and here no parameters, so its text shows a roundtrip line and
  // says "none" instead of leaving the section out.
  std::string help = DescribeText(c, *FindMethod(c, "tellwyn.help"));
  EXPECT_NE(help.find("roundtrip: instant (local, no backend call)\n"), std::string::npos);
  EXPECT_NE(help.find("parameters: none\n"), std::string::npos);
}

TEST(ListText, OneLinePerMethod) {
  std::string list = ListText(BuiltinCatalog());
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 54);
  EXPECT_TRUE(list.starts_with("tellwyn.usage  ")) << list.substr(0, 80);
  // The leading newline ties the match to the start of a line, and the trailing one proves that
  // nothing follows the first sentence of the summary.
  EXPECT_NE(list.find("\ntellwyn.place_call                  med   cloud  Place an OUTBOUND voice "
                      "call.\n"),
            std::string::npos);
  // An abbreviation inside a sentence does not end it.
  EXPECT_NE(list.find("(iMessage), e.g. while you compose a longer reply.\n"), std::string::npos);
}

TEST(SchemaJSON, EveryFormatListsEveryMethodAsATool) {
  struct Case {
    std::string format;
    std::vector<std::string> path;  // members from a tool to its name
    std::string schemaKey;
  };
  const Case cases[] = {
      {"mcp", {"name"}, "inputSchema"},
      {"openai", {"function", "name"}, "parameters"},
      {"anthropic", {"name"}, "input_schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto out = SchemaJSON(BuiltinCatalog(), c.format);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(json::Valid(*out));
    std::string_view list = *out;
    // The mcp format wraps the array in an object, while the other two are the bare array.
    if (c.format == "mcp") list = json::ObjectMap(*out)->at("tools");
    auto tools = json::Elements(list);
    ASSERT_TRUE(tools.has_value());
    ASSERT_EQ(tools->size(), 54u);
    // A set drops duplicates, so its size at the end proves that no two methods share a tool name
    // once '.' has become '_'.
    std::set<std::string> names;
    for (std::string_view tool : *tools) {
      std::string_view at = tool;
      // The openai format nests the name and the schema one level down, under "function".
      if (c.format == "openai") at = json::ObjectMap(tool)->at("function");
      names.insert(*json::Unquote(json::ObjectMap(at)->at("name")));
      auto schema = json::ObjectMap(json::ObjectMap(at)->at(c.schemaKey));
      ASSERT_TRUE(schema.has_value());
      // Member values are raw JSON text, so the quotes belong to the expected string.
      EXPECT_EQ(schema->at("type"), "\"object\"");
    }
    EXPECT_EQ(names.size(), 54u);
    EXPECT_TRUE(names.contains("tellwyn_get_agent"));
  }
  EXPECT_FALSE(SchemaJSON(BuiltinCatalog(), "yaml").has_value());
}

// inputSchemas maps each tool of the mcp format to its input schema.
std::map<std::string, std::string> inputSchemas() {
  // Built on the first call and kept for later ones; the map returned holds its own copies of the
  // schemas.
  static const std::string out = *SchemaJSON(BuiltinCatalog(), "mcp");
  std::map<std::string, std::string> schemas;
  auto tools = json::Elements(json::ObjectMap(out)->at("tools"));
  for (std::string_view tool : *tools) {
    auto t = *json::ObjectMap(tool);
    schemas[*json::Unquote(t.at("name"))] = std::string(t.at("inputSchema"));
  }
  return schemas;
}

TEST(SchemaJSON, PublishesTheContract) {
  auto schemas = inputSchemas();
  struct Case {
    std::string tool, member;
    std::string json;  // the whole property, description left out
  };
  // In the toNumber pattern a +1 number may have neither an area code nor an exchange ending in
  // 11: +14155551234 passes, while +1911 followed by seven digits fails at the first lookahead.
  // Other numbers have 8 to 15 digits and start with 2 to 9. The doubled backslash is JSON's
  // escape for a single one.
  const Case cases[] = {
      {"tellwyn_usage_daily", "days", R"({"type":"integer","minimum":1,"maximum":365})"},
      {"tellwyn_list_agents", "offset", R"({"type":"integer","minimum":0,"maximum":1000000000})"},
      {"tellwyn_create_agent", "voiceSpeed", R"({"type":"number","minimum":0.5,"maximum":2})"},
      {"tellwyn_usage_by_agent", "period", R"({"type":"string","enum":["week","month","year"]})"},
      {"tellwyn_place_call", "toNumber",
       R"({"type":"string","pattern":"^\\+(1(?!.11)[2-9][0-9]{2}(?!.11)[2-9][0-9]{6}|[2-9][0-9]{7,14})$"})"},
      {"tellwyn_send_message", "media_urls",
       R"({"type":"array","items":{"type":"string","pattern":"^https://.","format":"uri"}})"},
      {"tellwyn_set_webhook", "url", R"({"type":"string","pattern":"^https?://.","format":"uri"})"},
      {"tellwyn_create_contact", "email", R"({"type":"string","format":"email"})"},
      {"tellwyn_list_conversation_messages", "before",
       R"({"type":"string","pattern":"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?)"
       R"((Z|[+-][0-9]{2}:[0-9]{2})$","format":"date-time"})"},
      {"tellwyn_place_call", "variables", R"({"type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.member);
    auto props = json::ObjectMap(json::ObjectMap(schemas.at(c.tool))->at("properties"));
    ASSERT_TRUE(props.has_value());
    // Members are walked in sequence, so the rebuilt text also fixes their order, such as type
    // before minimum before maximum.
    auto property = json::Members(props->at(c.member));
    ASSERT_TRUE(property.has_value());
    std::string without = "{";
    for (const auto& m : *property) {
      if (m.name == "description") continue;
      // Anything longer than the opening brace means a member is already there. For days the text
      // grows from {"type":"integer" to {"type":"integer","minimum":1 and so on.
      if (without.size() > 1) without += ',';
      without += json::Quote(m.name) + ":" + std::string(m.value);
    }
    EXPECT_EQ(without + "}", c.json);
  }
  // Only a method that passes other members on leaves them open; a local one takes none.
  EXPECT_EQ(json::ObjectMap(schemas.at("tellwyn_update_agent"))->count("additionalProperties"), 0u);
  for (std::string tool : {"tellwyn_send_message", "tellwyn_usage", "tellwyn_help"}) {
    EXPECT_EQ(json::ObjectMap(schemas.at(tool))->at("additionalProperties"), "false") << tool;
  }
}

// Every parameter of every cloud method carries the contract's type and its place in the
// required list, whatever type word the document gives it.
TEST(SchemaJSON, EveryContractParameterIsPublished) {
  auto schemas = inputSchemas();
  for (const methods::Contract& c : methods::Contracts()) {
    std::string tool(c.method);
    // Repeats the naming rule of ToolName; at() below throws if a contract has no tool of that
    // name.
    std::replace(tool.begin(), tool.end(), '.', '_');
    SCOPED_TRACE(tool);
    auto schema = *json::ObjectMap(schemas.at(tool));
    auto props = *json::ObjectMap(schema.at("properties"));
    std::set<std::string> required;
    // A schema may leave the list out; the set then stays empty and each parameter must be
    // optional.
    if (schema.contains("required")) {
      auto names = json::Elements(schema.at("required"));
      for (std::string_view r : *names) required.insert(*json::Unquote(r));
    }
    // Equal counts, together with finding each contract name below, rule out a published property
    // that the contract lacks.
    EXPECT_EQ(props.size(), c.params.size());
    for (const methods::Param& p : c.params) {
      SCOPED_TRACE(std::string(p.name));
      ASSERT_TRUE(props.contains(std::string(p.name)));
      auto prop = *json::ObjectMap(props.at(std::string(p.name)));
      EXPECT_EQ(*json::Unquote(prop.at("type")), methods::PayloadType(p));
      // Checked in both directions: choices must be published, and a parameter without them must
      // not carry an enum.
      EXPECT_EQ(prop.contains("enum"), !p.oneOf.empty());
      EXPECT_EQ(required.contains(std::string(p.name)), p.required);
    }
  }
}

}  // namespace
}  // namespace tellwyn::tools
