// Lexical path rules (Go's path/filepath on Unix): cleaning and the directory part, by text
// alone, never touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace tellwyn::base {

// Clean gives the shortest equivalent path: repeated slashes, "." and inner ".." resolved by
// text; a rooted path drops ".." at its root, a relative one keeps leading ".."; "" gives ".".
std::string Clean(std::string_view path);

// Dir is the path without its last element, cleaned; "." when there is no directory part.
std::string Dir(std::string_view path);

}  // namespace tellwyn::base
