#include "catalog.hpp"

#include <gtest/gtest.h>

#include <set>

#include "json/json.hpp"

namespace tellwyn::tools {
namespace {

TEST(BuiltinCatalog, HoldsEveryMethodWithItsParameters) {
  const Catalog& c = BuiltinCatalog();
  ASSERT_EQ(c.methods.size(), 54u);
  EXPECT_EQ(c.methods.front().method, "tellwyn.usage");
  EXPECT_EQ(c.methods.back().method, "tellwyn.help");
  EXPECT_EQ(c.durationClasses.at("med"), "~1-5s — moderate work");
  const MethodEntry* m = FindMethod(c, "tellwyn.place_call");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->duration, "med");
  ASSERT_EQ(m->params.size(), 7u);
  EXPECT_EQ(m->params[0].name, "agentId");
  EXPECT_TRUE(m->params[0].required);
  EXPECT_EQ(m->params[0].description, "the agent placing the call (must have a number attached)");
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
  const Case cases[] = {
      {"tellwyn.get_agnet", {"tellwyn.get_agent"}},
      {"tellwyn.usage_dayly", {"tellwyn.usage_daily"}},
      {"tellwyn.mynumbers", {"tellwyn.mynumber"}},
      {"tellwyn.webhook", {"tellwyn.get_webhook", "tellwyn.set_webhook", "tellwyn.delete_webhook"}},
      {"tellwyn.zzzzzzzzzzzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(Suggest(BuiltinCatalog(), c.typed), c.want);
  }
}

TEST(DescribeText, ShowsParametersCostAndDuration) {
  const Catalog& c = BuiltinCatalog();
  std::string buy = DescribeText(c, *FindMethod(c, "tellwyn.buy_number"));
  for (std::string want : {
           "tellwyn.buy_number\n\nProvision a new US/CA phone number.",
           "plane:     cloud (utility)\n",
           "duration:  med (~1-5s — moderate work)\n",
           "cost:      COSTS $3.00 from your $5 Karvo budget (402 if it would overdraw).\n",
           // Required parameters first.
           "parameters:\n  country   string, required — \\\"US\\\" | \\\"CA\\\"\n"
           "  agentId   string — attach the new number to this agent immediately\n",
       }) {
    // The document keeps a quote in a description as it is; unescape the expectation.
    std::string w = want;
    for (std::size_t i; (i = w.find("\\\"")) != std::string::npos;) w.replace(i, 2, "\"");
    EXPECT_NE(buy.find(w), std::string::npos) << w << "\nin:\n" << buy;
  }
  std::string help = DescribeText(c, *FindMethod(c, "tellwyn.help"));
  EXPECT_NE(help.find("roundtrip: instant (local, no backend call)\n"), std::string::npos);
  EXPECT_NE(help.find("parameters: none\n"), std::string::npos);
}

TEST(ListText, OneLinePerMethod) {
  std::string list = ListText(BuiltinCatalog());
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 54);
  EXPECT_TRUE(list.starts_with("tellwyn.usage  ")) << list.substr(0, 80);
  EXPECT_NE(list.find("\ntellwyn.place_call                  med   cloud  Place an OUTBOUND voice "
                      "call.\n"),
            std::string::npos);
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
    if (c.format == "mcp") list = json::ObjectMap(*out)->at("tools");
    auto tools = json::Elements(list);
    ASSERT_TRUE(tools.has_value());
    ASSERT_EQ(tools->size(), 54u);
    std::set<std::string> names;
    for (std::string_view tool : *tools) {
      std::string_view at = tool;
      if (c.format == "openai") at = json::ObjectMap(tool)->at("function");
      names.insert(*json::Unquote(json::ObjectMap(at)->at("name")));
      auto schema = json::ObjectMap(json::ObjectMap(at)->at(c.schemaKey));
      ASSERT_TRUE(schema.has_value());
      EXPECT_EQ(schema->at("type"), "\"object\"");
    }
    EXPECT_EQ(names.size(), 54u);
    EXPECT_TRUE(names.contains("tellwyn_get_agent"));
  }
  auto out = SchemaJSON(BuiltinCatalog(), "mcp");
  // Required parameters and element types come from the document.
  EXPECT_NE(out->find(R"("required":["agent_id","body","to_number"])"), std::string::npos);
  EXPECT_NE(out->find(R"("media_urls":{"type":"array","items":{},"description":)"),
            std::string::npos);
  EXPECT_FALSE(SchemaJSON(BuiltinCatalog(), "yaml").has_value());
}

}  // namespace
}  // namespace tellwyn::tools
