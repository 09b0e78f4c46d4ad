// How the command line becomes a request: the method name as typed, and the payload from
// key=value, key:=json, a whole JSON argument, @file or "-" (standard input).
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::tools {

// FullMethodName puts "tellwyn." in front of a short name ("get_agent") and turns the tool name of
// the schema output ("tellwyn_get_agent") back into the method name.
std::string FullMethodName(std::string_view name);

// BuildPayload makes the request payload from the arguments after the method: none gives no
// payload; one whole-payload argument (JSON text starting with '{' or '[', "@file" or "-") gives
// that value as written; otherwise every argument is key=value (a JSON string) or key:=json (a raw
// value), giving one object in argument order where a repeated key keeps its last value. The result
// is always valid JSON.
base::Result<std::string> BuildPayload(std::span<const std::string> items, std::istream& in);

}  // namespace tellwyn::tools
