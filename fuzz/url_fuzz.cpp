// URL parsing, query encoding, header names and the proxy choice. A parsed URL must survive being
// written out again (escaped path, request URI, whole URL) and keep its host and port apart; an
// encoded query must decode to the fields that were not empty, in order; the proxy choice must
// never proxy loopback, only ever name the configured proxy, and treat NO_PROXY as a set of
// exclusions (order and letter case do not matter, more entries never proxy more).
//
// Input: URL, NUL, query "k=v&k=v", NUL, proxy lines (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, host,
// extra NO_PROXY entry).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/header.hpp"
#include "backend/proxy.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "support.hpp"
#include "url/url.hpp"

namespace {

using namespace tellwyn;
using url::ParseURL;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool samePlace(const url::URL& a, const url::URL& b) {
  return a.scheme == b.scheme && a.authority == b.authority && a.host == b.host &&
         a.path == b.path && a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery &&
         a.opaque == b.opaque;
}

void checkURL(std::string_view raw) {
  const auto u = ParseURL(raw);
  const std::string_view beforeHash = raw.substr(0, raw.find('#'));
  bool control = false;
  for (unsigned char c : beforeHash) control = control || c < 0x20 || c == 0x7f;
  if (control) {
    FUZZ_CHECK(!u && u.error().text == "parse " + base::GoQuote(beforeHash) +
                                           ": net/url: invalid control character in URL",
               u ? "parsed a control byte" : u.error().text);
    return;
  }
  if (!u) {
    FUZZ_CHECK(u.error().text.starts_with("parse \""), u.error().text);
    return;
  }
  for (std::size_t i = 0; i < u->scheme.size(); ++i) {
    const char c = u->scheme[i];
    const bool ok = (c >= 'a' && c <= 'z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    FUZZ_CHECK(ok, u->scheme);
  }

  // The escaped path reads back as the path.
  std::string ep = u->EscapedPath();
  const bool slashAdded = !ep.starts_with('/');
  if (slashAdded) ep.insert(0, "/");
  const auto back = ParseURL("http://h" + ep);
  FUZZ_CHECK(back.has_value(), ep);
  FUZZ_CHECK(back->path == (slashAdded ? "/" : "") + u->path, ep);

  if (u->opaque.empty()) {
    // A relative path gives a relative request URI, as in Go; root it to read it back.
    std::string uri = u->RequestURI();
    if (!uri.starts_with('/')) uri.insert(0, "/");
    const auto again = ParseURL("http://h" + uri);
    FUZZ_CHECK(again.has_value(), uri);
    FUZZ_CHECK(again->path == (u->path.empty() ? "/" : (slashAdded ? "/" : "") + u->path), uri);
    FUZZ_CHECK(again->rawQuery == u->rawQuery && again->forceQuery == u->forceQuery, uri);
  }

  if (!u->host.empty()) {
    const std::string port = u->Port(), name = u->Hostname();
    FUZZ_CHECK(port.find_first_not_of("0123456789") == std::string::npos, port);
    FUZZ_CHECK(port.empty() || u->host.ends_with(":" + port), port);
    FUZZ_CHECK(u->host.find(name) != std::string::npos, name);
  }

  // Written out again with its authority, the URL parses to the same place.
  const std::string_view afterScheme =
      beforeHash.substr(u->scheme.empty() ? 0 : u->scheme.size() + 1);
  if (!u->scheme.empty() && u->opaque.empty() && afterScheme.starts_with("//")) {
    std::string text = u->scheme + "://" + u->authority + u->EscapedPath();
    if (u->forceQuery || !u->rawQuery.empty()) text += "?" + u->rawQuery;
    const auto same = ParseURL(text);
    FUZZ_CHECK(same.has_value() && samePlace(*same, *u), text);
  }
}

// formDecode reads back one encoded key or value; the encoder writes its hex digits upper case.
std::string formDecode(std::string_view s) {
  for (auto pct = s.find('%'); pct != std::string_view::npos; pct = s.find('%', pct + 1)) {
    const auto hex = s.substr(pct + 1, 2);
    FUZZ_CHECK(hex.find_first_of("abcdef") == std::string_view::npos, s);
  }
  auto out = url::QueryUnescape(s);
  FUZZ_CHECK(out.has_value(), s);
  return *out;
}

void checkQuery(std::string_view text) {
  std::map<std::string, std::string> query;
  for (auto pair : split(text, '&')) {
    const auto eq = pair.find('=');
    query[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
  }
  const std::string enc = url::EncodeQuery(query);
  for (unsigned char c : enc) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~%+=&").find(static_cast<char>(c)) != std::string::npos;
    FUZZ_CHECK(ok, enc);
  }
  std::vector<std::pair<std::string, std::string>> decoded;
  if (!enc.empty()) {
    for (auto pair : split(enc, '&')) {
      const auto eq = pair.find('=');
      FUZZ_CHECK(eq != std::string_view::npos, enc);
      decoded.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
    }
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, v] : query) {
    if (!v.empty()) want.emplace_back(k, v);
  }
  FUZZ_CHECK(decoded == want, enc);

  for (const auto& [name, value] : query) {
    const std::string canon = backend::CanonicalHeaderKey(name);
    if (!backend::ValidHeaderName(name)) {
      FUZZ_CHECK(canon == name, canon);
      continue;
    }
    FUZZ_CHECK(backend::ValidHeaderName(canon) && backend::CanonicalHeaderKey(canon) == canon,
               canon);
    // Only letter case changes: upper at the start and after each '-', lower elsewhere.
    FUZZ_CHECK(base::EqualFoldAscii(canon, name), canon);
    for (std::size_t i = 0; i < canon.size(); ++i) {
      const char c = canon[i];
      const bool upper = i == 0 || canon[i - 1] == '-';
      FUZZ_CHECK(upper ? !(c >= 'a' && c <= 'z') : !(c >= 'A' && c <= 'Z'), canon);
    }
    bool plain = true;
    for (unsigned char c : value) plain = plain && ((c >= 0x20 && c != 0x7f) || c == '\t');
    FUZZ_CHECK(backend::ValidHeaderValue(value) == plain, value);
  }
}

bool loopback(std::string_view hostname) {
  if (hostname == "localhost") return true;
  const std::string h(hostname);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (h.find(':') == std::string::npos || inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
  const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(a, a + 16, one) || (std::equal(a, a + 12, mapped) && a[12] == 127);
}

void checkProxy(std::string_view text, bool cgi, int schemeChoice) {
  auto lines = split(text, '\n');
  lines.resize(5);
  backend::ProxyConfig cfg{std::string(lines[0]), std::string(lines[1]), std::string(lines[2]),
                           cgi};
  const std::string_view scheme = schemeChoice == 0 ? "http" : schemeChoice == 1 ? "https" : "ftp";
  const std::string host(lines[3]);
  const auto got = backend::ProxyFor(cfg, scheme, host);
  const std::string& configured = scheme == "https" ? cfg.httpsProxy : cfg.httpProxy;
  if (!got) {
    const bool cgiRefusal = cgi && scheme == "http" &&
                            got.error().text ==
                                "refusing to use HTTP_PROXY value in CGI environment; see "
                                "golang.org/s/cgihttpproxy";
    const bool badValue = got.error().text.starts_with("invalid proxy address ");
    FUZZ_CHECK(cgiRefusal || badValue, got.error().text);
    return;
  }
  if (scheme == "ftp") FUZZ_CHECK(*got == backend::Proxy{}, got->url);
  // The URL handed on carries no user information; what it had travels apart.
  if (auto m = got->url.find("://"); m != std::string::npos) {
    const auto authority = std::string_view(got->url).substr(m + 3);
    FUZZ_CHECK(
        authority.substr(0, authority.find_first_of("/?#")).find('@') == std::string_view::npos,
        got->url);
  }
  FUZZ_CHECK(got->url.empty() || !configured.empty(), got->url);
  FUZZ_CHECK(got->hasUser || (got->user.empty() && got->password.empty()), got->url);
  url::URL u;
  u.host = host;
  if (loopback(u.Hostname())) FUZZ_CHECK(got->url.empty(), "proxied a loopback host");

  auto with = [&](std::string noProxy) {
    backend::ProxyConfig c = cfg;
    c.noProxy = std::move(noProxy);
    return backend::ProxyFor(c, scheme, host);
  };
  std::string upper = cfg.noProxy;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(with(upper) == got, "NO_PROXY's letter case mattered");
  const std::string extra(lines[4]);
  const auto more = with(cfg.noProxy + "," + extra);
  FUZZ_CHECK(more.has_value() && (more->url.empty() || *more == *got), "an entry proxied more");
  FUZZ_CHECK(with(extra + "," + cfg.noProxy) == more, "NO_PROXY's order mattered");
  if (!got->url.empty()) FUZZ_CHECK(*with("*") == backend::Proxy{}, "NO_PROXY=* still proxied");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::Parts(in, 3);
  checkURL(parts[0]);
  checkQuery(parts[1]);
  checkProxy(parts[2], size % 7 == 0, static_cast<int>(size % 3));
  return 0;
}
