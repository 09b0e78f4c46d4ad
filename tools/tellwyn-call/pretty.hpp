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

// TerminalText is text safe to print on a terminal: control bytes other than line feed and tab
// (carriage return included) and the C1 controls U+0080 to U+009F come out as \xHH and \u00HH,
// so that an error text that passed through a broker can neither retitle nor repaint the
// terminal, nor overwrite what is printed. Line feeds stay: some texts (the log of an app that
// ended before listening) are lines. Everything else, other UTF-8 included, is kept as it is.
std::string TerminalText(std::string_view text);

}  // namespace tellwyn::tools
