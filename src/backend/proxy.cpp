#include "backend/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "url/url.hpp"

namespace tellwyn::backend {
namespace {

using IP = std::array<unsigned char, 16>;  // IPv4 held in its IPv4-mapped IPv6 form

std::optional<IP> parseIP(std::string_view s) {
  std::string z(s);
  IP ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, z.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::copy(v4, v4 + 4, ip.begin() + 12);
    return ip;
  }
  if (z.find(':') != std::string::npos && inet_pton(AF_INET6, z.c_str(), ip.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

bool isV4(const IP& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

struct CIDR {
  IP net;
  int bits;  // prefix length over the 16-byte form
};

std::optional<CIDR> parseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  auto nstr = s.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(nstr.data(), nstr.data() + nstr.size(), n);
  if (!ip || nstr.empty() || ec != std::errc() || p != nstr.data() + nstr.size()) {
    return std::nullopt;
  }
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (n < 0 || n > (v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, v4 ? n + 96 : n};
}

bool contains(const CIDR& c, const IP& ip) {
  if (isV4(c.net) != isV4(ip)) return false;
  for (int i = 0; i < c.bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((c.net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
  }
  return true;
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return base::AsciiLower(s);
}

// splitHostPort is Go's net.SplitHostPort, reduced to the yes/no the matcher needs.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto h = s.substr(0, colon);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // too many colons
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(s.substr(colon + 1));
  return true;
}

// excludes says whether one NO_PROXY entry (lower case, trimmed, not empty) covers host:port.
bool excludes(std::string p, const std::string& addr, const std::optional<IP>& ip,
              const std::string& port) {
  if (p == "*") return true;
  if (auto cidr = parseCIDR(p)) return ip && contains(*cidr, *ip);
  std::string phost, pport;
  if (splitHostPort(p, phost, pport)) {
    if (phost.empty()) return false;  // no host part: a malformed entry
  } else {
    phost = std::move(p);
  }
  if (auto pip = parseIP(phost)) return ip && *ip == *pip && (pport.empty() || pport == port);
  if (phost.empty()) return false;
  if (phost.starts_with("*.")) phost.erase(0, 1);
  bool matchHost = false;
  if (phost[0] != '.') {
    matchHost = true;  // "example.com" covers the host itself and its subdomains
    phost.insert(0, ".");
  }
  if (addr.ends_with(phost) || (matchHost && addr == std::string_view(phost).substr(1))) {
    return pport.empty() || pport == port;
  }
  return false;
}

// useProxy says whether a request to host:port goes through the proxy under NO_PROXY.
bool useProxy(const std::string& noProxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  std::string addr = lowerTrim(host);
  std::string_view list = noProxy;
  while (true) {
    auto comma = list.find(',');
    std::string p = lowerTrim(list.substr(0, comma));
    if (!p.empty() && excludes(std::move(p), addr, ip, port)) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// parseProxy accepts "host:port" as well as a full URL, as Go's transport does; a value that is
// neither fails (where Go would quietly go direct).
base::Result<Proxy> parseProxy(const std::string& proxy) {
  if (proxy.empty()) return Proxy{};
  auto u = url::ParseURL(proxy);
  std::string chosen = proxy;
  // Only a value without "://" is tried as "host:port": prefixed, a broken URL would parse as a
  // proxy host named after its scheme, and the request would go somewhere nobody meant.
  if ((!u || u->scheme.empty() || u->host.empty()) && proxy.find("://") == std::string::npos) {
    auto prefixed = url::ParseURL("http://" + proxy);
    if (prefixed) {
      u = std::move(prefixed);
      chosen = "http://" + proxy;
    }
  }
  if (!u) {
    // The parser quotes the value; the reason after it may quote an escape from the password.
    const std::string shown = url::RedactURL(proxy);
    std::string reason = u.error().text;
    const std::string quoted = "parse " + base::GoQuote(proxy) + ": ";
    if (reason.starts_with(quoted)) reason.erase(0, quoted.size());
    if (shown != proxy && reason.starts_with("invalid URL escape")) reason = "invalid URL escape";
    return base::Fail(
        fmt::format("invalid proxy address {}: {}", base::GoQuote(shown), url::Redact(reason)));
  }
  Proxy p;
  // Without a scheme (Go keeps such a value when it parses), there is no user information to
  // take apart either.
  p.url = chosen.find("://") == std::string::npos ? chosen : url::WithoutUserinfo(chosen);
  p.hasUser = u->hasUser;
  p.user = std::move(u->username);
  p.password = std::move(u->password);
  return p;
}

}  // namespace

ProxyConfig ProxyConfigFromEnv(const std::function<const char*(const char*)>& getenv) {
  auto any = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = getenv(name);
      if (v && *v) return v;
    }
    return "";
  };
  ProxyConfig cfg;
  cfg.httpProxy = any("HTTP_PROXY", "http_proxy");
  cfg.httpsProxy = any("HTTPS_PROXY", "https_proxy");
  cfg.noProxy = any("NO_PROXY", "no_proxy");
  const char* rm = getenv("REQUEST_METHOD");
  cfg.cgi = rm && *rm;
  return cfg;
}

base::Result<Proxy> ProxyFor(const ProxyConfig& cfg, std::string_view scheme,
                             std::string_view host) {
  const std::string* configured = nullptr;
  if (scheme == "https") {
    configured = &cfg.httpsProxy;
  } else if (scheme == "http") {
    configured = &cfg.httpProxy;
    if (!configured->empty() && cfg.cgi) {
      return base::Fail(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (configured == nullptr || configured->empty()) return Proxy{};
  url::URL u;
  u.host = std::string(host);
  std::string port = u.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Go decides on NO_PROXY first: a host it excludes never meets a bad value.
  if (!useProxy(cfg.noProxy, u.Hostname(), port)) return Proxy{};
  return parseProxy(*configured);
}

}  // namespace tellwyn::backend
