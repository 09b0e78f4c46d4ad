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
    EXPECT_EQ(got->url, c.want);
    EXPECT_FALSE(got->hasUser);
  }
}

TEST(ProxyFor, StarExcludesAll) {
  ProxyConfig cfg{.httpProxy = "", .httpsProxy = "http://p:1", .noProxy = "x.test,*", .cgi = false};
  EXPECT_EQ(ProxyFor(cfg, "https", "anything.test").value(), Proxy{});
}

TEST(ProxyFor, RefusesHttpProxyUnderCgi) {
  ProxyConfig cfg{.httpProxy = "http://p:1", .httpsProxy = "", .noProxy = "", .cgi = true};
  EXPECT_FALSE(ProxyFor(cfg, "http", "b.test").has_value());
  EXPECT_EQ(ProxyFor(cfg, "https", "b.test").value(), Proxy{});
}

TEST(ProxyFor, TakesUserInformationOutOfTheUrl) {
  struct Case {
    std::string value;
    Proxy want;
  } cases[] = {
      {"http://alice:p@ssw0rd@p.test:3128", {"http://p.test:3128", true, "alice", "p@ssw0rd"}},
      {"alice:pw@p.test:3128", {"http://p.test:3128", true, "alice", "pw"}},
      {"https://a%40b:c%2Fd@p.test/x@y", {"https://p.test/x@y", true, "a@b", "c/d"}},
      {"socks5h://bob@p.test:1080", {"socks5h://p.test:1080", true, "bob", ""}},
      {"http://p.test:3128", {"http://p.test:3128", false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyConfig cfg{.httpProxy = "", .httpsProxy = c.value, .noProxy = "", .cgi = false};
    auto got = ProxyFor(cfg, "https", "broker.test");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// A value that is no URL fails the request (Go's client would go direct) and its text shows no
// user information; a host that NO_PROXY excludes never meets the value.
TEST(ProxyFor, AnUnparseableValueFailsWithoutShowingSecrets) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"http://alice:s3cret@p.test:80x",
       R"(invalid proxy address "http://***@p.test:80x": invalid port ":80x" after host)"},
      {"http://alice:s3%G1@p.test",
       R"(invalid proxy address "http://***@p.test": invalid URL escape)"},
      {"http://p.test/%G1",
       R"(invalid proxy address "http://p.test/%G1": invalid URL escape "%G1")"},
      {"http://alice:s3cret@p.test/\x01",
       R"(invalid proxy address "http://***@p.test/\x01": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ProxyConfig cfg{
        .httpProxy = "", .httpsProxy = c.value, .noProxy = "excluded.test", .cgi = false};
    auto got = ProxyFor(cfg, "https", "broker.test");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_EQ(ProxyFor(cfg, "https", "excluded.test").value(), Proxy{});
  }
}

}  // namespace
}  // namespace tellwyn::backend
