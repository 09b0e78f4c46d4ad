#include "backend/redirect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/status_matchers.hpp"

namespace tellwyn::backend {
namespace {

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

url::URL parsed(std::string_view raw) {
  auto u = url::ParseURL(raw);
  EXPECT_THAT(u, IsOk()) << raw;
  return u.value_or(url::URL{});
}

// wire is a URL as the request sends it.
std::string wire(const url::URL& u) { return u.scheme + "://" + u.authority + u.RequestURI(); }

TEST(Followed, RedirectStatusesWithALocation) {
  const struct {
    long status;
    std::string location;
    bool want;
  } cases[] = {
      {301, "/x", true},  {302, "/x", true},  {303, "/x", true},  {307, "/x", true},
      {308, "/x", true},  {302, "", false},   {300, "/x", false}, {304, "/x", false},
      {305, "/x", false}, {200, "/x", false}, {201, "/x", false}, {404, "/x", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.location);
    EXPECT_EQ(Followed(tc.status, tc.location), tc.want);
  }
}

constexpr std::string_view kOrigin = "https://broker.example/io.karvo.tellwyn/v1/a?x=1";

// Each row is one redirect answered to a request of a chain that began at kOrigin, with a body
// unless the row says otherwise.
TEST(NextHop, GoRules) {
  struct Want {
    std::string method, url;
    bool withBody = false, sendSigned = true, sendSensitive = true;
    int number = 2;
  };
  struct Case {
    std::string name;
    std::string method = "POST";
    std::string from{kOrigin};
    bool withBody = true;
    int number = 1;
    long status = 302;
    std::string location;
    bool originBody = true;
    std::string origin{kOrigin};
    Want want;
    std::string wantErr;
  };
  const Case cases[] = {
      // Method and body per status.
      {.name = "301 turns POST into GET",
       .status = 301,
       .location = "/b",
       .want = {.method = "GET", .url = "https://broker.example/b"}},
      {.name = "302 turns PUT into GET",
       .method = "PUT",
       .location = "/b",
       .want = {.method = "GET", .url = "https://broker.example/b"}},
      {.name = "303 turns DELETE into GET",
       .method = "DELETE",
       .withBody = false,
       .status = 303,
       .location = "/b",
       .originBody = false,
       .want = {.method = "GET", .url = "https://broker.example/b"}},
      {.name = "303 keeps HEAD",
       .method = "HEAD",
       .withBody = false,
       .status = 303,
       .location = "/b",
       .want = {.method = "HEAD", .url = "https://broker.example/b"}},
      {.name = "301 keeps GET, without a body",
       .method = "GET",
       .status = 301,
       .location = "/b",
       .want = {.method = "GET", .url = "https://broker.example/b"}},
      {.name = "307 repeats method and body",
       .status = 307,
       .location = "/b",
       .want = {.method = "POST", .url = "https://broker.example/b", .withBody = true}},
      {.name = "308 repeats PATCH and body",
       .method = "PATCH",
       .status = 308,
       .location = "/b",
       .want = {.method = "PATCH", .url = "https://broker.example/b", .withBody = true}},
      {.name = "307 after a 303: the first request's body comes back",
       .method = "GET",
       .withBody = false,
       .number = 2,
       .status = 307,
       .location = "/c",
       .want = {.method = "GET", .url = "https://broker.example/c", .withBody = true, .number = 3}},
      {.name = "307 of a request without a body",
       .status = 307,
       .location = "/b",
       .originBody = false,
       .want = {.method = "POST", .url = "https://broker.example/b"}},

      // The Location, read relative to the request it answers.
      {.name = "relative path",
       .location = "../b/c?y=2",
       .want = {.method = "GET", .url = "https://broker.example/io.karvo.tellwyn/b/c?y=2"}},
      {.name = "query alone",
       .location = "?y=2",
       .want = {.method = "GET", .url = "https://broker.example/io.karvo.tellwyn/v1/a?y=2"}},
      {.name = "fragment dropped",
       .location = "/b#part",
       .want = {.method = "GET", .url = "https://broker.example/b"}},
      {.name = "scheme-relative, to another host",
       .location = "//mirror.example/b",
       .want = {.method = "GET",
                .url = "https://mirror.example/b",
                .sendSigned = false,
                .sendSensitive = false}},
      {.name = "absolute, same origin spelt otherwise",
       .location = "HTTPS://Broker.Example:443/b",
       .want = {.method = "GET", .url = "https://Broker.Example:443/b"}},

      // Which headers go along.
      {.name = "another port of the same host",
       .location = "https://broker.example:8443/b",
       .want = {.method = "GET", .url = "https://broker.example:8443/b", .sendSigned = false}},
      {.name = "a subdomain",
       .location = "https://eu.broker.example/b",
       .want = {.method = "GET", .url = "https://eu.broker.example/b", .sendSigned = false}},
      {.name = "a name that only ends the same",
       .location = "https://evilbroker.example/b",
       .want = {.method = "GET",
                .url = "https://evilbroker.example/b",
                .sendSigned = false,
                .sendSensitive = false}},
      {.name = "back home after another host",
       .method = "GET",
       .from = "https://mirror.example/b",
       .number = 2,
       .location = "https://broker.example/c",
       .want = {.method = "GET", .url = "https://broker.example/c", .number = 3}},
      {.name = "http to https of the same host",
       .method = "GET",
       .from = "http://broker.example/a",
       .location = "https://broker.example/b",
       .origin = "http://broker.example/a",
       .want = {.method = "GET", .url = "https://broker.example/b", .sendSigned = false}},
      {.name = "the same IPv6 literal on another port",
       .method = "GET",
       .from = "http://[::1]:8080/a",
       .location = "http://[::1]/b",
       .origin = "http://[::1]:8080/a",
       .want = {.method = "GET", .url = "http://[::1]/b", .sendSigned = false}},
      {.name = "an IPv6 literal has no subdomains",
       .method = "GET",
       .from = "http://2.3.4/a",
       .location = "http://[::ffff:1.2.3.4]/b",
       .origin = "http://2.3.4/a",
       .want = {.method = "GET",
                .url = "http://[::ffff:1.2.3.4]/b",
                .sendSigned = false,
                .sendSensitive = false}},

      // The limit: ten requests in all.
      {.name = "the tenth request",
       .number = 9,
       .location = "/b",
       .want = {.method = "GET", .url = "https://broker.example/b", .number = 10}},
      {.name = "an eleventh",
       .number = 10,
       .location = "/b",
       .wantErr = "stopped after 10 redirects"},

      // Refusals.
      {.name = "https to http",
       .status = 307,
       .location = "http://broker.example/b",
       .wantErr = "refused a redirect from https to http"},
      {.name = "another scheme",
       .location = "ftp://broker.example/b",
       .wantErr = R"(unsupported protocol scheme "ftp")"},
      {.name = "no host", .location = "https:///b", .wantErr = "http: no Host in request URL"},
      {.name = "a Location that does not parse",
       .location = "/b%zz",
       .wantErr =
           R"(failed to parse Location header "/b%zz": parse "/b%zz": invalid URL escape "%zz")"},
      {.name = "a bad Location is reported before the limit",
       .number = 10,
       .location = "http://h:port/",
       .wantErr =
           R"(failed to parse Location header "http://h:port/": parse "http://h:port/": invalid port ":port" after host)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const url::URL origin = parsed(tc.origin);
    const Hop hop{
        .method = tc.method, .url = parsed(tc.from), .withBody = tc.withBody, .number = tc.number};
    auto next = NextHop(hop, tc.status, tc.location, origin, tc.originBody);
    if (!tc.wantErr.empty()) {
      EXPECT_THAT(next, HasErrorText(tc.wantErr));
      continue;
    }
    ASSERT_THAT(next, IsOk());
    EXPECT_EQ(next->method, tc.want.method);
    EXPECT_EQ(wire(next->url), tc.want.url);
    EXPECT_EQ(next->withBody, tc.want.withBody);
    EXPECT_EQ(next->sendSigned, tc.want.sendSigned);
    EXPECT_EQ(next->sendSensitive, tc.want.sendSensitive);
    EXPECT_EQ(next->number, tc.want.number);
  }
}

TEST(SensitiveHeader, NamesAsTheClientSendsThem) {
  for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    EXPECT_TRUE(SensitiveHeader(name)) << name;
  }
  for (const char* name : {"X-Karvo-Signature", "Accept", "Proxy-Authorization", "Cookies"}) {
    EXPECT_FALSE(SensitiveHeader(name)) << name;
  }
}

}  // namespace
}  // namespace tellwyn::backend
