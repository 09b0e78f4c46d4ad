// Header and method text rules of the broker client, in the manner of Go's net/http.
#pragma once

#include <string>
#include <string_view>

namespace tellwyn::backend {

// CanonicalHeaderKey upper-cases the first letter and every letter after '-', lower-cases the
// rest; a name holding a byte that header names do not allow comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// CanonicalizeHeaderKey is CanonicalHeaderKey in place.
void CanonicalizeHeaderKey(std::string& name);

bool ValidHeaderName(std::string_view name);
// ValidHeaderValue refuses control bytes other than tab, so a value can never smuggle a line.
bool ValidHeaderValue(std::string_view value);
// ValidMethod: a method is a non-empty token.
bool ValidMethod(std::string_view method);

}  // namespace tellwyn::backend
