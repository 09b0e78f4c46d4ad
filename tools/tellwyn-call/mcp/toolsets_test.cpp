/*
 * Holds the placement table and the hints against the contracts they must follow. The first test
 * compares the table with the contract list in both directions, the second guards the size and
 * content of the default selection, and the third samples the hints for each kind of verb and the
 * special cases.
 */
#include "toolsets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "methods/contract.hpp"

namespace tellwyn::tools::mcp {
namespace {

// Every cloud method is placed once, in the route table's order, after the local ones.
TEST(Toolsets, PlaceEveryMethodOnceInTableOrder) {
  std::vector<std::string_view> want = {"tellwyn.mynumber", "tellwyn.help"};
  for (const auto& c : methods::Contracts()) want.push_back(c.method);
  // Compared before anything is sorted, so a row in the wrong place fails as well as a missing or
  // extra one.
  EXPECT_EQ(MethodsIn({"all"}), want);
  std::vector<std::string_view> joined;
  for (std::string_view set : kToolsets) {
    for (std::string_view m : MethodsIn({set})) {
      EXPECT_EQ(ToolsetOf(m), set) << m;
      joined.push_back(m);
    }
  }
  // The joined list is grouped by toolset, so both sides are sorted first. Duplicates survive
  // sorting, and a method whose toolset is absent from kToolsets would be missing here.
  std::ranges::sort(joined);
  std::ranges::sort(want);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(ToolsetOf("tellwyn.nope"), std::nullopt);
}

TEST(Toolsets, TheDefaultIsWhatACallingAgentNeedsAndFitsAHost) {
  // The selection holds 2 local, 5 usage, 4 agents, 9 messages, 5 calls and 5 contacts methods.
  // That is exactly 30, so one more method in a default toolset fails the limit below.
  const auto methods = MethodsIn({std::begin(kDefaultToolsets), std::end(kDefaultToolsets)});
  // Hosts have cut tool lists at 40 and fewer.
  EXPECT_LE(methods.size(), 30u);
  auto has = [&](std::string_view m) { return std::ranges::find(methods, m) != methods.end(); };
  for (const char* m : {"tellwyn.mynumber", "tellwyn.usage", "tellwyn.send_message",
                        "tellwyn.place_call", "tellwyn.get_transcript", "tellwyn.list_contacts"}) {
    EXPECT_TRUE(has(m)) << m;
  }
  for (const char* m : {"tellwyn.buy_number", "tellwyn.release_number", "tellwyn.create_agent",
                        "tellwyn.set_webhook"}) {
    EXPECT_FALSE(has(m)) << m;
  }
}

// Fields left out of a row keep the defaults of Hints, so {} expects an open-world write that is
// neither destructive nor idempotent. Similar names can differ, as set_contact_card and
// set_webhook do, because the verb decides.
TEST(Hints, FollowWhatEachCallDoes) {
  struct Case {
    std::string method;
    Hints want;
  } cases[] = {
      {"tellwyn.help", {.readOnly = true, .idempotent = true, .openWorld = false}},
      {"tellwyn.mynumber", {.readOnly = true, .idempotent = true, .openWorld = false}},
      {"tellwyn.usage_daily", {.readOnly = true, .idempotent = true}},
      {"tellwyn.get_transcript", {.readOnly = true, .idempotent = true}},
      {"tellwyn.delete_agent", {.destructive = true, .idempotent = true}},
      {"tellwyn.release_number", {.destructive = true, .idempotent = true}},
      {"tellwyn.end_call", {.destructive = true, .idempotent = true}},
      {"tellwyn.clear_background", {.destructive = true, .idempotent = true}},
      {"tellwyn.update_agent", {.idempotent = true}},
      {"tellwyn.set_contact_card", {.idempotent = true}},
      {"tellwyn.buy_number", {}},
      {"tellwyn.send_message", {}},
      {"tellwyn.place_call", {}},
      {"tellwyn.set_webhook", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(HintsOf(c.method), c.want);
  }
  EXPECT_EQ(HintsOf("tellwyn.nope"), std::nullopt);
}

}  // namespace
}  // namespace tellwyn::tools::mcp
