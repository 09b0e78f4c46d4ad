// What the client knows about the methods, read from the help document: the short list, one
// method's description, the names closest to a mistyped one, and the tool definitions that agent
// frameworks load. The document comes from the methods library linked in, so all of this works
// without a running app.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tellwyn::tools {

struct ParamDoc {
  std::string name;
  std::string type;  // "string", "number", "boolean", "array" or "object"
  bool required = false;
  std::string description;  // the text after the type and the dash
};

struct MethodEntry {
  std::string method, plane, kind, summary, duration, cost, roundtrip;
  std::vector<ParamDoc> params;  // in the document's (byte) order
};

struct Catalog {
  std::vector<MethodEntry> methods;                    // table order
  std::map<std::string, std::string> durationClasses;  // "fast" -> "<~1s — status or cheap call"
};

// ParseCatalog reads a help document as tellwyn.help answers it.
base::Result<Catalog> ParseCatalog(std::string_view document);

// BuiltinCatalog is the help document of the methods library this program was built with.
const Catalog& BuiltinCatalog();

const MethodEntry* FindMethod(const Catalog& c, std::string_view fullName);

// Suggest names up to three methods closest to a mistyped full name, closest first.
std::vector<std::string> Suggest(const Catalog& c, std::string_view fullName);

// ListText has one line per method: name, duration class, plane and the summary's first sentence.
std::string ListText(const Catalog& c);

// DescribeText shows one method: summary, plane, duration class, cost and parameters.
std::string DescribeText(const Catalog& c, const MethodEntry& m);

// SchemaJSON writes every method as a tool definition, compact JSON, in one of the formats "mcp"
// (a Model Context Protocol tools/list result), "openai" (function tools) or "anthropic" (tools
// with input_schema). Tool names are the method names with '_' for '.', which every format allows.
base::Result<std::string> SchemaJSON(const Catalog& c, std::string_view format);

}  // namespace tellwyn::tools
