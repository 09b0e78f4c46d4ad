// The tools as hosts see them. The whole list is pinned by a snapshot, so that a change to any
// name, schema or annotation is made on purpose: after such a change, rewrite the snapshot with
//   TELLWYN_UPDATE_SNAPSHOT=1 build/tools/tellwyn-call/mcp/mcp_tools_test
// and review its diff.
#include "tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "json/json.hpp"

namespace tellwyn::tools::mcp {
namespace {

const std::string kSnapshot = std::string(TELLWYN_MCP_TESTDATA) + "/tools_list.jsonl";

TEST(Tools, MatchTheSnapshot) {
  std::string now;
  // Each definition ends in a newline, the last one included, so a diff shows which tool changed
  // and the snapshot has to end with a newline too.
  for (const Tool& t : AllTools()) now += t.definition + "\n";
  // Only the presence of the variable counts, so even an empty value rewrites the file. The run
  // then reports a skip rather than a pass, because nothing was compared.
  if (std::getenv("TELLWYN_UPDATE_SNAPSHOT") != nullptr) {
    std::ofstream(kSnapshot) << now;
    GTEST_SKIP() << "snapshot rewritten: " << kSnapshot;
  }
  std::ifstream f(kSnapshot);
  ASSERT_TRUE(f) << "no snapshot at " << kSnapshot;
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(now, want.str()) << "the tool list changed; if that is meant, rewrite " << kSnapshot
                             << " with TELLWYN_UPDATE_SNAPSHOT=1 and review its diff";
}

TEST(Tools, AreSortedValidAndCarryNoOutputSchema) {
  const auto& tools = AllTools();
  // The count equals the number of rows in kPlacement, so a new method has to be entered in both
  // places.
  ASSERT_EQ(tools.size(), 54u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].name);
    if (i > 0) {
      // A strict less-than between neighbours proves the order and also that no name occurs twice.
      EXPECT_LT(tools[i - 1].name, tools[i].name);
    }
    // Fatal checks, because the map is dereferenced further down.
    ASSERT_TRUE(json::Valid(tools[i].definition));
    auto m = json::ObjectMap(tools[i].definition);
    ASSERT_TRUE(m);
    for (const char* key : {"name", "title", "description", "inputSchema", "annotations"}) {
      EXPECT_TRUE(m->contains(key)) << key;
    }
    // The broker's answers are held to no schema, so none is promised.
    EXPECT_FALSE(m->contains("outputSchema"));
    // Addresses are compared, so FindTool must point into the list AllTools returns and not at a
    // copy.
    EXPECT_EQ(FindTool(tools[i].name), &tools[i]);
  }
  // Lookup goes by the tool name with its underscore; the dotted method name and the short name
  // both miss.
  EXPECT_EQ(FindTool("tellwyn.usage"), nullptr);
  EXPECT_EQ(FindTool("usage"), nullptr);
}

TEST(Tools, AnnotateEachClassOfCall) {
  struct Case {
    std::string tool, annotations;
  } cases[] = {
      {"tellwyn_help",
       R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
      {"tellwyn_get_agent",
       R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})"},
      {"tellwyn_send_message",
       R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true})"},
      {"tellwyn_update_contact",
       R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})"},
      {"tellwyn_release_number",
       R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":true})"},
      {"tellwyn_end_call",
       R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":true})"},
  };
  for (const Case& c : cases) {
    const Tool* t = FindTool(c.tool);
    ASSERT_NE(t, nullptr) << c.tool;
    auto m = json::ObjectMap(t->definition);
    ASSERT_TRUE(m);
    // The annotations are compared as text, so key order and the absence of blanks matter as well
    // as the values.
    EXPECT_EQ(m->at("annotations"), c.annotations) << c.tool;
  }
}

TEST(CheckArguments, LocalToolsTakeNoneAndCloudToolsTheirContract) {
  struct Case {
    std::string tool, arguments, error;
  } cases[] = {
      {"tellwyn_help", "", ""},
      {"tellwyn_help", "{}", ""},
      {"tellwyn_mynumber", R"({"x":1,"y":2})",
       "tellwyn.mynumber: unknown fields x, y (this method takes no fields)"},
      {"tellwyn_help", "[]", "tellwyn.help: the arguments must be a JSON object"},
      {"tellwyn_get_agent", R"({"agent_id":"a1"})", ""},
      {"tellwyn_get_agent", "{}", "tellwyn.get_agent: missing required field agent_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    // Each row must name an existing tool, since the result of FindTool is dereferenced unchecked.
    // An accepted call returns an empty optional, which value_or turns into the empty error of the
    // table.
    auto why = CheckArguments(*FindTool(c.tool), c.arguments);
    EXPECT_EQ(why.value_or(""), c.error);
  }
}

TEST(TitleOf, ReadsLikeWords) {
  EXPECT_EQ(TitleOf("tellwyn.send_message"), "Send message");
  // There is no underscore to split at in this name, so swapping underscores for blanks is not
  // enough to produce the two words.
  EXPECT_EQ(TitleOf("tellwyn.mynumber"), "My number");
  EXPECT_EQ(TitleOf("tellwyn.usage"), "Usage");
}

}  // namespace
}  // namespace tellwyn::tools::mcp
