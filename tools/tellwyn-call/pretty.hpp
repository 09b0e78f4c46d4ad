// The human view of an answer: indented JSON in which the escapes that the app's writer puts in
// for safety (\u003c for <, \u0026 for &, \u00e9 written by a broker) show as the characters
// they stand for. It stays valid JSON; -raw bypasses it and prints the app's bytes.
#pragma once

#include <string>
#include <string_view>

namespace tellwyn::tools {

// HumanJSON indents valid JSON by two spaces and, inside strings, replaces every \uXXXX escape
// (and surrogate pair) of a printable character with its UTF-8 bytes and "\/" with "/". Escapes of
// control characters, '"', '\', U+2028, U+2029 and lone surrogates stay as they are. Invalid JSON
// comes back unchanged.
std::string HumanJSON(std::string_view raw);

}  // namespace tellwyn::tools
