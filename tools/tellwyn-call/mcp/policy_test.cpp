// The guards: which tools a set of options offers, what a typing mistake in them gives, and how
// limits count.
#include "policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tellwyn::tools::mcp {
namespace {

// Keeps the order of offered, which the test below checks for sorting.
std::vector<std::string> toolNames(const Policy& p) {
  std::vector<std::string> out;
  for (const Tool* t : p.offered) out.push_back(t->name);
  return out;
}

// A linear search on purpose of use: it gives the right answer even for names out of order, unlike
// the binary search that Policy::Find does.
bool has(const std::vector<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Six of the nine toolsets that the unknown-toolset error below lists; agent_setup, numbers and
// webhooks are left out. PolicyOptions itself starts with no toolset, so a case has to name this
// list to get it.
const std::string kDefault = "local,usage,agents,messages,calls,contacts";

// Each row gives some tools that must be offered and some that must not, so it need not repeat the
// whole tool table. The counts close the gap where they are given: the default sets offer 30
// tools, and allowing buy_number on top must give exactly 31. They have to be updated when a tool
// is added to those sets.
TEST(MakePolicy, OffersWhatTheOptionsSay) {
  struct Case {
    std::string name;
    PolicyOptions o;
    std::vector<std::string> offered, withheld;
    std::size_t count = 0;  // 0: not checked
  } cases[] = {
      {"the default sets",
       {.toolsets = kDefault},
       {"tellwyn_help", "tellwyn_mynumber", "tellwyn_list_agents", "tellwyn_send_message",
        "tellwyn_place_call"},
       {"tellwyn_buy_number", "tellwyn_create_agent", "tellwyn_set_webhook"},
       30},
      {"all", {.toolsets = "all"}, {"tellwyn_buy_number", "tellwyn_set_webhook"}, {}, 54},
      {"none", {.toolsets = "none"}, {}, {"tellwyn_help"}, 0},
      {"allow adds one tool",
       {.toolsets = kDefault, .allow = "buy_number"},
       {"tellwyn_buy_number", "tellwyn_send_message"},
       {"tellwyn_release_number"},
       31},
      {"allow takes the full name and globs",
       {.toolsets = "none", .allow = "tellwyn_usage*, get_*"},
       {"tellwyn_usage", "tellwyn_usage_daily", "tellwyn_get_agent", "tellwyn_get_call"},
       {"tellwyn_list_calls"}},
      {"deny wins over allow and toolsets",
       {.toolsets = "all", .allow = "delete_agent", .deny = "delete_*"},
       {"tellwyn_get_agent"},
       {"tellwyn_delete_agent", "tellwyn_delete_contact"}},
      {"read-only wins over allow",
       {.toolsets = "calls", .readOnly = true, .allow = "buy_number"},
       {"tellwyn_list_calls", "tellwyn_get_call", "tellwyn_get_transcript"},
       {"tellwyn_place_call", "tellwyn_end_call", "tellwyn_buy_number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePolicy(c.o);
    ASSERT_TRUE(p) << p.error().text;
    auto names = toolNames(*p);
    // Policy::Find searches by halves, so tools out of order would make it miss some that are
    // offered.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& n : c.offered) EXPECT_TRUE(has(names, n)) << n;
    for (const auto& n : c.withheld) EXPECT_FALSE(has(names, n)) << n;
    if (c.count > 0) {
      EXPECT_EQ(names.size(), c.count);
    }
    // A withheld tool must also be out of reach by its full name, not merely absent from the list.
    for (const auto& n : c.withheld) EXPECT_EQ(p->Find(n), nullptr) << n;
  }
}

// The whole text is compared, so a change of wording in policy.cpp or of the toolset names must be
// made here too. Each row has one mistake and leaves the other options empty, which is valid. "-1"
// parses as a number and falls to the range check, "*=5" is stopped before any tool is looked up,
// and the last row spells one tool in two ways, which shows that limits are compared by full name.
TEST(MakePolicy, RefusesMistakesByName) {
  struct Case {
    PolicyOptions o;
    std::string error;
  } cases[] = {
      {{.toolsets = "usage,phone"},
       R"(-toolsets: unknown toolset "phone" (local, usage, agents, agent_setup, numbers, )"
       R"(messages, calls, contacts, webhooks, all or none))"},
      {{.deny = "delete_agnet"},
       R"(-deny: no tool matches "delete_agnet" (tellwyn-call list shows the methods))"},
      {{.confirm = "sendmessage"},
       R"(-confirm: no tool matches "sendmessage" (tellwyn-call list shows the methods))"},
      {{.limit = "place_call"},
       R"(-limit: "place_call": no '=' (want TOOL=N or TOOL=N/s, /m, /h or /d))"},
      {{.limit = "place_call=5/w"},
       R"(-limit: "place_call=5/w": unknown period "w" (want TOOL=N or TOOL=N/s, /m, /h or /d))"},
      {{.limit = "place_call=-1"},
       R"(-limit: "place_call=-1": the count must be a whole number from 0 to 1000000 (want )"
       R"(TOOL=N or TOOL=N/s, /m, /h or /d))"},
      {{.limit = "*=5"},
       R"(-limit: "*=5": a limit names one tool, not a pattern (want TOOL=N or TOOL=N/s, /m, )"
       R"(/h or /d))"},
      {{.limit = "call=5"},
       R"(-limit: "call=5": no such tool (want TOOL=N or TOOL=N/s, /m, /h or /d))"},
      {{.limit = "place_call=5,tellwyn_place_call=1/h"},
       "-limit: tellwyn_place_call has two limits (place_call=5 and tellwyn_place_call=1/h)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = MakePolicy(c.o);
    // error() below may be read only when there is no policy, so a mistake that is accepted ends
    // the test.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, c.error);
  }
}

// A pattern has to cover the whole name, or the whole name after its prefix: "usage" leaves
// "_daily" over and fails, while "usage*" takes it. "get_*_card" fails on get_contact because no
// "_card" is left for the end of the pattern.
TEST(Matches, GlobsWithAndWithoutThePrefix) {
  struct Case {
    std::string pattern, tool;
    bool match;
  } cases[] = {
      {"usage", "tellwyn_usage", true},
      {"tellwyn_usage", "tellwyn_usage", true},
      {"usage", "tellwyn_usage_daily", false},
      {"usage*", "tellwyn_usage_daily", true},
      {"*agent*", "tellwyn_list_agent_calls", true},
      {"*", "tellwyn_help", true},
      {"get_*_card", "tellwyn_get_contact_card", true},
      {"get_*_card", "tellwyn_get_contact", false},
      {"ellwyn_usage", "tellwyn_usage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(c.pattern, c.tool), c.match) << c.pattern << " " << c.tool;
  }
}

TEST(Limiter, CountsPerRunAndPerWindow) {
  // No toolset is given, so this policy offers no tool, yet its limits are still read and kept.
  // The short names become full ones here, and Check is called with those.
  auto p = MakePolicy({.limit = "buy_number=1,place_call=2/h"});
  ASSERT_TRUE(p) << p.error().text;
  Limiter l(p->limits);
  // A made-up time: Check takes the time as an argument, so the test crosses hours by addition and
  // does not sleep.
  const auto t0 = Limiter::Clock::time_point{} + std::chrono::hours(100);
  using std::chrono::minutes;
  // Looking does not count.
  EXPECT_FALSE(l.Check("tellwyn_buy_number", t0, false));
  // Takes the single call that buy_number has for the run.
  EXPECT_FALSE(l.Check("tellwyn_buy_number", t0, true));
  // A limit without a period does not wear off, even 1000 hours later. If the call were allowed,
  // value_or would give an empty text and the comparison would fail cleanly.
  EXPECT_EQ(l.Check("tellwyn_buy_number", t0 + std::chrono::hours(1000), false).value_or(""),
            "limit reached: tellwyn_buy_number may be called 1 time while this server runs "
            "(-limit buy_number=1); nothing was sent");

  EXPECT_FALSE(l.Check("tellwyn_place_call", t0, true));
  EXPECT_FALSE(l.Check("tellwyn_place_call", t0 + minutes(30), true));
  // At minute 59 the calls of minutes 0 and 30 are both less than an hour old, so 2 of 2 are used.
  EXPECT_EQ(l.Check("tellwyn_place_call", t0 + minutes(59), true).value_or(""),
            "limit reached: tellwyn_place_call may be called 2 times per hour (-limit "
            "place_call=2/h); nothing was sent");
  // An hour after the first call, one call is free again; the refused one did not count.
  EXPECT_FALSE(l.Check("tellwyn_place_call", t0 + minutes(60), true));
  // The call of minute 0 has left the window, but those of minutes 30 and 60 are inside it, so the
  // limit is reached again.
  EXPECT_TRUE(l.Check("tellwyn_place_call", t0 + minutes(61), true));
  // Tools without a limit are never counted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.Check("tellwyn_usage", t0, true));
}

}  // namespace
}  // namespace tellwyn::tools::mcp
