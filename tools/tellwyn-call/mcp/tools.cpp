/*
 * Builds the table of tools once from the built-in method catalog, and answers lookups and
 * argument checks from it. The table is sorted by name, which the binary search in FindTool relies
 * on. Each entry keeps a pointer to its catalog row, and CheckArguments follows that pointer
 * without testing it, so it needs a Tool taken from the table.
 */
#include "tools.hpp"

#include <algorithm>
#include <cctype>

#include "json/json.hpp"
#include "methods/contract.hpp"

namespace tellwyn::tools::mcp {
namespace {

std::string annotations(const Hints& h) {
  std::string out = R"({"readOnlyHint":)";
  out += h.readOnly ? "true" : "false";
  // A host reads a missing destructiveHint as true: it is written for every tool.
  out += R"(,"destructiveHint":)";
  // A read-only method is written as not destructive even when its hints set both.
  out += h.destructive && !h.readOnly ? "true" : "false";
  out += R"(,"idempotentHint":)";
  out += h.idempotent ? "true" : "false";
  out += R"(,"openWorldHint":)";
  out += h.openWorld ? "true" : "false";
  out += '}';
  return out;
}

std::vector<Tool> makeTools() {
  const Catalog& catalog = BuiltinCatalog();
  std::vector<Tool> tools;
  for (const MethodEntry& m : catalog.methods) {
    auto set = ToolsetOf(m.method);
    auto hints = HintsOf(m.method);
    if (!set || !hints) continue;  // toolsets_test holds every method to having both
    Tool t;
    t.name = ToolName(m.method);
    t.method = m.method;
    t.toolset = *set;
    t.hints = *hints;
    // Points into the catalog's own list, which must stay unmoved for as long as the table lives.
    t.entry = &m;
    t.definition = R"({"name":)" + json::Quote(t.name) + R"(,"title":)" +
                   json::Quote(TitleOf(m.method)) + R"(,"description":)" +
                   json::Quote(ToolDescription(catalog, m)) + R"(,"inputSchema":)" +
                   InputSchema(m) + R"(,"annotations":)" + annotations(t.hints) + "}";
    tools.push_back(std::move(t));
  }
  std::sort(tools.begin(), tools.end(),
            [](const Tool& a, const Tool& b) { return a.name < b.name; });
  return tools;
}

}  // namespace

const std::vector<Tool>& AllTools() {
  static const std::vector<Tool> tools = makeTools();
  return tools;
}

const Tool* FindTool(std::string_view name) {
  const auto& tools = AllTools();
  auto it = std::lower_bound(tools.begin(), tools.end(), name,
                             [](const Tool& t, std::string_view n) { return t.name < n; });
  // The search gives the first name not less than the one asked for, so a missing tool lands on
  // its neighbor or the end; both must be ruled out.
  return it != tools.end() && it->name == name ? &*it : nullptr;
}

std::optional<std::string> CheckArguments(const Tool& t, std::string_view arguments) {
  if (t.entry->contract != nullptr) return methods::CheckPayload(*t.entry->contract, arguments);
  // The local methods take no arguments at all.
  if (arguments.empty()) return std::nullopt;
  if (!json::Valid(arguments) || json::KindOf(arguments) != json::Kind::kObject) {
    return t.entry->method + ": the arguments must be a JSON object";
  }
  auto members = json::ObjectMap(arguments);
  if (!members || members->empty()) return std::nullopt;
  std::string names;
  // For {"a":1} the reason ends in "unknown field a (this method takes no fields)"; an empty
  // object has already passed above.
  for (const auto& [name, value] : *members) names += (names.empty() ? "" : ", ") + name;
  return t.entry->method + ": unknown field" + (members->size() == 1 ? " " : "s ") + names +
         " (this method takes no fields)";
}

std::string TitleOf(std::string_view method) {
  if (method.starts_with("tellwyn.")) method.remove_prefix(8);
  if (method == "mynumber") return "My number";
  std::string out(method);
  std::replace(out.begin(), out.end(), '_', ' ');
  // The cast matters because toupper is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace tellwyn::tools::mcp
