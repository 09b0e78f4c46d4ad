// Proxy choice in the manner of Go's net/http: HTTPS_PROXY for https, HTTP_PROXY for http (upper
// case first, then lower case), NO_PROXY exclusions, and never a proxy for loopback. libcurl's own
// reading of these variables differs (lower-case http_proxy only, ALL_PROXY, loopback proxied), so
// the client decides itself and tells libcurl the answer for every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::backend {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header
};

// ProxyConfigFromEnv reads the variables through getenv (nullptr or "" counts as unset).
ProxyConfig ProxyConfigFromEnv(const std::function<const char*(const char*)>& getenv);

// Proxy is the proxy of one request. Its user information travels apart from the URL: libcurl
// quotes the proxy URL in its error texts, and those reach the caller.
struct Proxy {
  std::string url;  // without user information; "" for a direct connection
  bool hasUser = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool operator==(const Proxy&) const = default;
};

// ProxyFor gives the proxy for a request to scheme://host. host is the URL's host with an
// optional port. A proxy value that cannot be parsed fails the request rather than let it go
// direct, with a text that shows the value without its user information.
base::Result<Proxy> ProxyFor(const ProxyConfig& cfg, std::string_view scheme,
                             std::string_view host);

}  // namespace tellwyn::backend
