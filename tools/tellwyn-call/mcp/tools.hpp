// The tools an MCP host is offered: one per method, named and described as `tellwyn-call schema
// mcp` has them, with the hints that tell a host what a call does, and the check of a call's
// arguments against the parameter contract before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.hpp"
#include "toolsets.hpp"

namespace tellwyn::tools::mcp {

struct Tool {
  std::string name;          // "tellwyn_send_message"
  std::string_view method;   // "tellwyn.send_message"
  std::string_view toolset;  // "messages"
  Hints hints;
  const MethodEntry* entry =
      nullptr;             // the help document's row (and contract, when a cloud method)
  std::string definition;  // the tools/list entry, compact JSON
};

// AllTools lists every tool, sorted by name: names never change, so the order never does.
const std::vector<Tool>& AllTools();

// FindTool finds a tool by its name; nullptr when there is none.
const Tool* FindTool(std::string_view name);

// CheckArguments gives the reason a call's arguments (a raw JSON object, or "" for none) break
// the tool's contract, naming the member; nullopt when they keep it.
std::optional<std::string> CheckArguments(const Tool& t, std::string_view arguments);

// TitleOf is a tool's title for people: "Send message" for tellwyn.send_message.
std::string TitleOf(std::string_view method);

}  // namespace tellwyn::tools::mcp
