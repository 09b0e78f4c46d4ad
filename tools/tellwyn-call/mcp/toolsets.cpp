/*
 * Sorts the known methods into toolsets and derives the hints for each. One constant table,
 * kPlacement, answers both ToolsetOf and MethodsIn, so its row order is also the order in which
 * methods are listed. HintsOf does not read that table: it settles the two local methods by name
 * and takes the rest from the verb in the method's contract. A new method therefore needs a row
 * here and a contract, or an entry in local().
 */
#include "toolsets.hpp"

#include <algorithm>
#include <array>

#include "methods/contract.hpp"

namespace tellwyn::tools::mcp {
namespace {

// Both views point at string literals, so what ToolsetOf and MethodsIn hand out stays valid for
// the whole run.
struct Placement {
  std::string_view method;
  std::string_view toolset;
};

// One line per method. A new route without a line here is caught by toolsets_test, which walks
// the contract.
constexpr std::array<Placement, 54> kPlacement = {{
    {"tellwyn.mynumber", "local"},
    {"tellwyn.help", "local"},
    {"tellwyn.usage", "usage"},
    {"tellwyn.usage_daily", "usage"},
    {"tellwyn.usage_monthly", "usage"},
    {"tellwyn.usage_by_number", "usage"},
    {"tellwyn.usage_by_agent", "usage"},
    {"tellwyn.list_voices", "agent_setup"},
    {"tellwyn.list_agents", "agents"},
    {"tellwyn.create_agent", "agent_setup"},
    {"tellwyn.get_agent", "agents"},
    {"tellwyn.update_agent", "agent_setup"},
    {"tellwyn.delete_agent", "agent_setup"},
    {"tellwyn.attach_number", "agent_setup"},
    {"tellwyn.detach_number", "agent_setup"},
    {"tellwyn.list_agent_conversations", "agents"},
    {"tellwyn.list_agent_calls", "agents"},
    {"tellwyn.list_numbers", "numbers"},
    {"tellwyn.buy_number", "numbers"},
    {"tellwyn.get_number", "numbers"},
    {"tellwyn.release_number", "numbers"},
    {"tellwyn.list_number_messages", "numbers"},
    {"tellwyn.list_number_calls", "numbers"},
    {"tellwyn.get_contact_card", "numbers"},
    {"tellwyn.set_contact_card", "numbers"},
    {"tellwyn.delete_contact_card", "numbers"},
    {"tellwyn.send_message", "messages"},
    {"tellwyn.react", "messages"},
    {"tellwyn.list_calls", "calls"},
    {"tellwyn.place_call", "calls"},
    {"tellwyn.get_call", "calls"},
    {"tellwyn.end_call", "calls"},
    {"tellwyn.get_transcript", "calls"},
    {"tellwyn.list_conversations", "messages"},
    {"tellwyn.get_conversation", "messages"},
    {"tellwyn.update_conversation", "messages"},
    {"tellwyn.list_conversation_messages", "messages"},
    {"tellwyn.typing", "messages"},
    {"tellwyn.set_background", "messages"},
    {"tellwyn.clear_background", "messages"},
    {"tellwyn.list_contacts", "contacts"},
    {"tellwyn.create_contact", "contacts"},
    {"tellwyn.get_contact", "contacts"},
    {"tellwyn.update_contact", "contacts"},
    {"tellwyn.delete_contact", "contacts"},
    {"tellwyn.get_webhook", "webhooks"},
    {"tellwyn.set_webhook", "webhooks"},
    {"tellwyn.delete_webhook", "webhooks"},
    {"tellwyn.list_webhook_deliveries", "webhooks"},
    {"tellwyn.webhook_delivery_stats", "webhooks"},
    {"tellwyn.test_webhook", "webhooks"},
    {"tellwyn.get_agent_webhook", "webhooks"},
    {"tellwyn.set_agent_webhook", "webhooks"},
    {"tellwyn.delete_agent_webhook", "webhooks"},
}};

// Has to agree with the rows marked local in kPlacement: a local method left out here would be
// looked up among the contracts by HintsOf.
bool local(std::string_view method) {
  return method == "tellwyn.mynumber" || method == "tellwyn.help";
}

}  // namespace

std::optional<std::string_view> ToolsetOf(std::string_view method) {
  for (const auto& p : kPlacement) {
    if (p.method == method) return p.toolset;
  }
  return std::nullopt;
}

std::optional<Hints> HintsOf(std::string_view method) {
  // Comes before the contract lookup. openWorld is spelled out because it defaults to true.
  if (local(method)) return Hints{.readOnly = true, .idempotent = true, .openWorld = false};
  const methods::Contract* c = methods::ContractFor(method);
  // An unknown method must not get default hints, since those are a real answer, the one for a
  // plain POST.
  if (c == nullptr) return std::nullopt;
  const std::string_view verb = c->verb;
  if (verb == "GET") return Hints{.readOnly = true, .idempotent = true};
  // Ending a call is a cancellation: what it ends cannot be had back, and ending it twice is
  // ending it once.
  const bool ends = verb == "DELETE" || method == "tellwyn.end_call";
  // DELETE gives destructive and idempotent, PATCH idempotent alone, and POST neither, unless the
  // method is the one that ends a call.
  return Hints{.destructive = ends, .idempotent = ends || verb == "PUT" || verb == "PATCH"};
}

std::vector<std::string_view> MethodsIn(const std::vector<std::string_view>& toolsets) {
  // Finding "all" anywhere in the request overrides the other names beside it.
  const bool all = std::ranges::find(toolsets, "all") != toolsets.end();
  std::vector<std::string_view> out;
  // Walking the table rather than the request fixes the output order and lists a method once even
  // if its toolset is named twice: {"calls", "calls"} gives five methods, not ten. An unknown
  // toolset name adds nothing.
  for (const auto& p : kPlacement) {
    if (all || std::ranges::find(toolsets, p.toolset) != toolsets.end()) out.push_back(p.method);
  }
  return out;
}

}  // namespace tellwyn::tools::mcp
