// URLs and their escapes in the manner of Go's net/url: the broker client must accept, reject,
// encode and sign exactly what a Go client would, and the route table escapes path arguments as
// url.PathEscape does, so these are written out here instead of borrowed from libcurl's stricter
// URL parser.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::url {

// EscapeMode picks which bytes stay as they are, per part of a URL. kPathSegment is one path
// element (url.PathEscape): '/' is escaped there. kZone is an IPv6 zone inside a host
// ("%25eth0"): escapes allowed, but only of bytes that a host could hold written plainly (and
// spaces, which some systems put in zone names).
enum class EscapeMode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment
};

// ShouldEscape says whether Escape writes c other than as itself in mode.
bool ShouldEscape(unsigned char c, EscapeMode mode);

// Escape percent-encodes the bytes of s that mode does not keep, with upper-case hex; in
// kQueryComponent a space becomes '+'.
std::string Escape(std::string_view s, EscapeMode mode);

// PathUnescape is Go's url.PathUnescape: each "%XX" becomes the byte it encodes (hex digits of
// either case), '+' stays '+'. A '%' not followed by two hex digits fails with
// `invalid URL escape "%zz"`, quoting the '%' and at most two bytes after it.
base::Result<std::string> PathUnescape(std::string_view s);

// QueryUnescape is Go's url.QueryUnescape: PathUnescape, except that '+' becomes a space.
base::Result<std::string> QueryUnescape(std::string_view s);

// EncodeQuery form-encodes the fields whose value is not empty, keys in ascending byte order:
// letters, digits and "-_.~" stay, a space becomes '+', every other byte "%XX" (upper case).
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// URL is a parsed URL in the manner of Go's url.URL, reduced to what the client needs.
struct URL {
  std::string scheme;     // lower case
  std::string authority;  // userinfo@host:port exactly as written
  bool hasUser = false;   // the authority holds user information, perhaps empty
  bool hasPassword = false;
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // host:port, percent-decoded
  std::string path;      // percent-decoded path
  std::string rawPath;   // the path as written when it differs from the plain encoding of path
  std::string rawQuery;  // without the '?'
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

// Redact gives text with the user information of every URL in it ("scheme://user:pw@host")
// replaced by "***": texts that quote a URL (libcurl's errors, the URL parser's, the help
// document) reach callers, logs and models, and must never carry a password.
std::string Redact(std::string_view text);

// RedactURL is Redact for one URL value that may lack a scheme ("user:pw@host:port", as proxy
// variables allow): the user information before the host is "***".
std::string RedactURL(std::string_view value);

// WithoutUserinfo is value with its user information and the '@' after it left out.
std::string WithoutUserinfo(std::string_view value);

// ResolveReference resolves ref (a parsed Location, say) against base as Go's
// URL.ResolveReference does (RFC 3986 section 5.2, dot segments removed from the result's path).
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace tellwyn::url
