// What the client knows about the methods, read from the help document and the parameter
// contract: the short list, one method's description, the names closest to a mistyped one, and
// the tool definitions that agent frameworks load. Both come from the methods library linked in,
// so all of this works without a running app.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "methods/contract.hpp"

namespace tellwyn::tools {

struct ParamDoc {
  std::string name;
  // "string", "integer", "number", "boolean", "array" or "object": the contract's type for the
  // payload when it has the parameter, else the document's word.
  std::string type;
  bool required = false;
  std::string description;  // the text after the type and the dash
  // The contract's rule (choices, bounds, form, elements); nullptr when the contract lacks it.
  const methods::Param* rule = nullptr;
};

struct MethodEntry {
  std::string method, plane, kind, summary, duration, cost, roundtrip;
  std::vector<ParamDoc> params;                 // in the document's (byte) order
  const methods::Contract* contract = nullptr;  // nullptr for the local methods
};

struct Catalog {
  std::vector<MethodEntry> methods;                    // table order
  std::map<std::string, std::string> durationClasses;  // "fast" -> "<~1s — status or cheap call"
};

// ParseCatalog reads a help document as tellwyn.help answers it, and joins the contract's rules
// to the parameters it names.
base::Result<Catalog> ParseCatalog(std::string_view document);

// BuiltinCatalog is the help document of the methods library this program was built with.
const Catalog& BuiltinCatalog();

const MethodEntry* FindMethod(const Catalog& c, std::string_view fullName);

// Suggest names up to three methods closest to a mistyped full name, closest first.
std::vector<std::string> Suggest(const Catalog& c, std::string_view fullName);

// ListText has one line per method: name, duration class, plane and the summary's first sentence.
std::string ListText(const Catalog& c);

// DescribeText shows one method: summary, plane, duration class, cost and parameters, each with
// its type, choices, bounds and form.
std::string DescribeText(const Catalog& c, const MethodEntry& m);

// The pieces of a tool definition. ToolName is the method name with '_' for '.', which every
// format allows; ToolDescription is the summary with the duration class; InputSchema is the
// payload's JSON Schema, compact.
std::string ToolName(std::string_view method);
std::string ToolDescription(const Catalog& c, const MethodEntry& m);
std::string InputSchema(const MethodEntry& m);

// SchemaJSON writes every method as a tool definition, compact JSON, in one of the formats "mcp"
// (a Model Context Protocol tools/list result), "openai" (function tools) or "anthropic" (tools
// with input_schema). Tool names are the method names with '_' for '.', which every format allows.
// Each input schema publishes the contract: types, required members, choices, bounds, patterns or
// formats, array elements, and no members beyond the parameters unless the method passes them on.
base::Result<std::string> SchemaJSON(const Catalog& c, std::string_view format);

}  // namespace tellwyn::tools
