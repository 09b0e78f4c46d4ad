// URL, query and header text rules of the broker client, in the manner of Go's net/url and
// net/http: the client must accept, reject, encode and sign exactly what a Go client would, so
// these are written out here instead of borrowed from libcurl's stricter URL parser.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace tellwyn::backend {

// EncodeQuery form-encodes the fields whose value is not empty, keys in ascending byte order:
// letters, digits and "-_.~" stay, a space becomes '+', every other byte "%XX" (upper case).
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// CanonicalHeaderKey upper-cases the first letter and every letter after '-', lower-cases the
// rest; a name holding a byte that header names do not allow comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

bool ValidHeaderName(std::string_view name);
// ValidHeaderValue refuses control bytes other than tab, so a value can never smuggle a line.
bool ValidHeaderValue(std::string_view value);
// ValidMethod: a method is a non-empty token.
bool ValidMethod(std::string_view method);

// Go's white space and %q rules, shared with other modules.
using base::GoQuote;
using base::TrimSpace;

// URL is a parsed URL in the manner of Go's url.URL, reduced to what the client needs.
struct URL {
  std::string scheme;     // lower case
  std::string authority;  // userinfo@host:port exactly as written
  std::string host;       // host:port, percent-decoded
  std::string path;       // percent-decoded path
  std::string rawPath;    // the path as written when it differs from the plain encoding of path
  std::string rawQuery;   // without the '?'
  bool forceQuery = false;
  std::string opaque;  // scheme:opaque with no "//"

  // EscapedPath is the path as sent: rawPath when it is a valid encoding of path, else path
  // encoded.
  std::string EscapedPath() const;
  // RequestURI is what goes on the request line: the escaped path ("/" when empty) and the query.
  std::string RequestURI() const;
  // Hostname is host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  std::string Port() const;
};

// ParseURL fails where Go's url.Parse fails, with its wording:
// `parse "x": net/url: invalid control character in URL`, `... invalid URL escape "%zz"`,
// `... invalid port ":x" after host`, and the like. The fragment is checked and dropped.
base::Result<URL> ParseURL(std::string_view raw);

// ResolveReference resolves ref (a parsed Location, say) against base as Go's
// URL.ResolveReference does (RFC 3986 section 5.2, dot segments removed from the result's path).
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace tellwyn::backend
