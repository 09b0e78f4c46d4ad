// What an MCP host is told about each method before a model may use it: the toolset it belongs to
// and the hints hosts read to decide whether to ask the person first (read-only tools may run
// without asking; a tool without destructiveHint counts as destructive).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tellwyn::tools::mcp {

// Hints are MCP's tool annotations.
struct Hints {
  bool readOnly = false;
  bool destructive = false;  // meaningful only when not read-only
  bool idempotent = false;
  bool openWorld = true;  // acts on the broker and, through it, on phones and people
  bool operator==(const Hints&) const = default;
};

// Toolsets in the order they are listed; every method belongs to exactly one.
inline constexpr std::string_view kToolsets[] = {"local",       "usage",    "agents",
                                                 "agent_setup", "numbers",  "messages",
                                                 "calls",       "contacts", "webhooks"};

// The default toolsets: what an agent that talks on the phone needs from call to call (its own
// number and agent, its budget, texts, calls, contacts), 30 tools in all. Setting up (creating
// agents, buying and releasing numbers, webhooks) is a person's job, done once; `all` or
// -toolsets adds it.
inline constexpr std::string_view kDefaultToolsets[] = {"local",    "usage", "agents",
                                                        "messages", "calls", "contacts"};

// ToolsetOf is the toolset of a full method name ("tellwyn.send_message"); nullopt for a method
// this program does not know.
std::optional<std::string_view> ToolsetOf(std::string_view method);

// HintsOf gives the hints of a full method name: reads (GET, and the local methods) are
// read-only and idempotent; deletions, releases and ending a call are destructive; updates that
// replace a record with what the call names (PUT, PATCH, DELETE, ending a call) are idempotent;
// everything but the local methods reaches the open world.
std::optional<Hints> HintsOf(std::string_view method);

// MethodsIn lists the full method names of the given toolsets ("all" stands for every one), in
// the route table's order with the local methods first.
std::vector<std::string_view> MethodsIn(const std::vector<std::string_view>& toolsets);

}  // namespace tellwyn::tools::mcp
