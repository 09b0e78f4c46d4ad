#include "backend/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tellwyn::backend {
namespace {

TEST(ProxyConfigFromEnv, UpperCaseFirstThenLower) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"},
      {"http_proxy", "http://lower:2"},  {"HTTP_PROXY", ""},
      {"no_proxy", "example.com"},       {"ALL_PROXY", "http://all:3"},
  };
  auto cfg = ProxyConfigFromEnv([&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(cfg.httpsProxy, "http://upper:1");
  EXPECT_EQ(cfg.httpProxy, "http://lower:2");  // an empty upper-case value counts as unset
  EXPECT_EQ(cfg.noProxy, "example.com");
  EXPECT_FALSE(cfg.cgi);
}

TEST(ProxyFor, GoRules) {
  ProxyConfig cfg{.httpProxy = "http-proxy:3128",
                  .httpsProxy = "https://sp:8443",
                  .noProxy =
                      "Example.COM, .dot.test, *.star.test, only.port:8080, 10.0.0.0/8, "
                      "192.168.1.5, [2001:db8::1]:443, ::2",
                  .cgi = false};
  struct Case {
    std::string scheme, host, want;
  } cases[] = {
      {"https", "broker.test", "https://sp:8443"},
      {"http", "broker.test", "http://http-proxy:3128"},  // scheme-less value gets http://
      {"ftp", "broker.test", ""},
      {"https", "localhost:8443", ""},
      {"https", "127.0.0.2", ""},
      {"https", "[::1]:99", ""},
      {"https", "example.com", ""},
      {"https", "api.EXAMPLE.com", ""},
      {"https", "notexample.com", "https://sp:8443"},
      {"https", "dot.test", "https://sp:8443"},  // a leading dot excludes subdomains only
      {"https", "a.dot.test", ""},
      {"https", "a.star.test", ""},
      {"https", "only.port:8080", ""},
      {"https", "only.port", "https://sp:8443"},  // default port 443 is not 8080
      {"http", "only.port:8080", ""},
      {"https", "10.2.3.4", ""},
      {"https", "11.2.3.4", "https://sp:8443"},
      {"https", "192.168.1.5:9", ""},
      {"https", "[2001:db8::1]", ""},
      {"http", "[2001:db8::1]", "http://http-proxy:3128"},  // port 80, entry says 443
      {"https", "[::2]:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host);
    auto got = ProxyFor(cfg, c.scheme, c.host);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProxyFor, StarExcludesAll) {
  ProxyConfig cfg{.httpProxy = "", .httpsProxy = "http://p:1", .noProxy = "x.test,*", .cgi = false};
  EXPECT_EQ(ProxyFor(cfg, "https", "anything.test").value(), "");
}

TEST(ProxyFor, RefusesHttpProxyUnderCgi) {
  ProxyConfig cfg{.httpProxy = "http://p:1", .httpsProxy = "", .noProxy = "", .cgi = true};
  EXPECT_FALSE(ProxyFor(cfg, "http", "b.test").has_value());
  EXPECT_EQ(ProxyFor(cfg, "https", "b.test").value(), "");
}

}  // namespace
}  // namespace tellwyn::backend
