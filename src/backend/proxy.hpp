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

// ProxyFor gives the proxy URL for a request to scheme://host ("" for a direct connection).
// host is the URL's host with an optional port.
base::Result<std::string> ProxyFor(const ProxyConfig& cfg, std::string_view scheme,
                                   std::string_view host);

}  // namespace tellwyn::backend
