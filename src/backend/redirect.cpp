#include "backend/redirect.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tellwyn::backend {
namespace {

// origin is what decides whether a redirect stays with the broker: scheme, host and port, the
// port filled in from the scheme when the URL has none.
std::string origin(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u.scheme + "://" + base::AsciiLower(u.Hostname()) + ":" + port;
}

// domainOrSubdomain is Go's rule for Authorization and cookies on a redirect: they go along only
// to the same host or one of its subdomains.
bool domainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (base::EqualFoldAscii(sub, parent)) return true;
  if (sub.find(':') != std::string_view::npos) return false;  // an IPv6 literal has no subdomains
  return sub.size() > parent.size() &&
         base::EqualFoldAscii(sub.substr(sub.size() - parent.size()), parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

bool Followed(long status, std::string_view location) {
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !location.empty();
}

// Go's rules: the Location is read relative to the request it answers; 301, 302 and 303 turn any
// method but GET and HEAD into GET without a body, 307 and 308 repeat method and body.
base::Result<Hop> NextHop(const Hop& hop, long status, std::string_view location,
                          const url::URL& originURL, bool originBody) {
  auto loc = url::ParseURL(location);
  if (!loc) {
    return base::Fail(fmt::format("failed to parse Location header {}: {}", base::GoQuote(location),
                                  loc.error().text));
  }
  if (hop.number >= kMaxRequests) return base::Fail("stopped after 10 redirects");
  Hop next{
      .method = hop.method, .url = url::ResolveReference(hop.url, *loc), .number = hop.number + 1};
  // What the caller sent over TLS must not go on in the clear, whoever asks for it: a body
  // repeated by 307 or 308, the query, the other headers.
  if (hop.url.scheme == "https" && next.url.scheme == "http") {
    return base::Fail("refused a redirect from https to http");
  }
  if (status == 307 || status == 308) {
    next.withBody = originBody;
  } else if (next.method != "GET" && next.method != "HEAD") {
    next.method = "GET";
  }
  if (auto st = CheckTarget(next.url); !st) return base::Fail(st.error());
  next.sendSigned = origin(next.url) == origin(originURL);
  next.sendSensitive = domainOrSubdomain(next.url.Hostname(), originURL.Hostname());
  return next;
}

base::Status CheckTarget(const url::URL& target) {
  if (target.scheme != "http" && target.scheme != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::GoQuote(target.scheme)));
  }
  if (target.host.empty()) return base::Fail("http: no Host in request URL");
  return {};
}

bool SensitiveHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

}  // namespace tellwyn::backend
