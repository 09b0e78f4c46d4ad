/*
 * Checks the URL functions against tables of cases: a test walks its rows, calls the function on
 * the input and compares the decoded parts, the rewritten text or the exact error message. Rows
 * share no state, and a trace names the current one, so a failure points at its row. The reference
 * test depends on the others' ground: it parses both base and reference with ParseURL and prints
 * the result through RequestURI, so a fault in parsing or escaping surfaces there too.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/status_matchers.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;
using ::tellwyn::testing::IsOkAndHolds;

namespace tellwyn::url {
namespace {

// The byte classes that differ between modes, each row as Go's url package escapes it.
TEST(Escape, KeepsWhatEachModeKeeps) {
  // The same byte can appear under two modes to pin the difference: ';' and ',' stay in kPath but
  // become "%3B" and "%2C" in kPathSegment, and '/' stays in kFragment but is "%2F" in
  // kPathSegment and kUserPassword.
  struct Case {
    EscapeMode mode;
    std::string in, want;
  } cases[] = {
      {EscapeMode::kPathSegment, "-_.~AZaz09", "-_.~AZaz09"},
      {EscapeMode::kPathSegment, "$&+:=@", "$&+:=@"},
      {EscapeMode::kPathSegment, "a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {EscapeMode::kPathSegment, "a b%\n\xff", "a%20b%25%0A%FF"},
      {EscapeMode::kPath, "/a b/c;d,e?f", "/a%20b/c;d,e%3Ff"},
      {EscapeMode::kQueryComponent, "a b+c&d=e/f", "a+b%2Bc%26d%3De%2Ff"},
      {EscapeMode::kUserPassword, "u:p@h/x?$", "u%3Ap%40h%2Fx%3F$"},
      {EscapeMode::kFragment, "a b/?!()*", "a%20b/?!()*"},
      {EscapeMode::kHost, "[::1]:80 x", "[::1]:80%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escape(c.in, c.mode), c.want);
  }
}

// A row with err fails with it in both forms; the others decode to path and query.
TEST(Unescape, DecodesWhatGoDecodesAndFailsWhereGoFails) {
  // path and query differ only for "a+b", where just the query form turns '+' into a space. The
  // "%00" row builds its string by count, because a "\0" literal would convert to an empty string.
  struct Case {
    std::string in, path, query, err;
  } cases[] = {
      {"a%2Fb%20c", "a/b c", "a/b c", ""},
      {"a+b", "a+b", "a b", ""},
      {"%2b%2B", "++", "++", ""},  // either case of hex digit
      {"%41%e2%82%ac", "A\xe2\x82\xac", "A\xe2\x82\xac", ""},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), ""},
      {"", "", "", ""},
      {"%zz", "", "", R"(invalid URL escape "%zz")"},
      {"a%4", "", "", R"(invalid URL escape "%4")"},
      {"a%", "", "", R"(invalid URL escape "%")"},
      {"%g1rest", "", "", R"(invalid URL escape "%g1")"},
      {"%41%2", "", "", R"(invalid URL escape "%2")"},  // the first bad escape fails all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty err marks success, so the "" row, which decodes to nothing, is still checked as a
    // success and not mistaken for a failure.
    if (c.err.empty()) {
      EXPECT_THAT(PathUnescape(c.in), IsOkAndHolds(c.path));
      EXPECT_THAT(QueryUnescape(c.in), IsOkAndHolds(c.query));
    } else {
      EXPECT_THAT(PathUnescape(c.in), HasErrorText(c.err));
      EXPECT_THAT(QueryUnescape(c.in), HasErrorText(c.err));
    }
  }
}

// The map orders the keys itself, so "limit" written before "after" still comes out second. A
// dropped field must leave no stray '&' behind: with "search" empty the result ends at "limit=10".
TEST(EncodeQuery, SortsKeysDropsEmptyValuesAndEscapes) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string want;
  } cases[] = {
      {{{"limit", "10"}, {"after", "a b"}, {"search", ""}}, "after=a+b&limit=10"},
      {{{"a", ""}, {"b", ""}}, ""},
      {{}, ""},
      {{{"k", "-_.~AZaz09"}}, "k=-_.~AZaz09"},
      {{{"q", "a+b&c=d/e?f%"}}, "q=a%2Bb%26c%3Dd%2Fe%3Ff%25"},
      {{{"n", "\xc3\xa9\n"}}, "n=%C3%A9%0A"},
      {{{"B", "1"}, {"a", "2"}, {"a b", "3"}}, "B=1&a=2&a+b=3"},  // byte order: 'B' < 'a'
  };
  for (const auto& c : cases) {
    // The query is a map, so the expected text names the row; the two rows that want "" share one
    // trace.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeQuery(c.query), c.want);
  }
}

// path is the decoded form and requestURI the one sent. "a%2Fb" shows why both are checked: its
// path reads "a/b", and encoding that again would lose the escaped slash. Parsing leaves dot
// segments alone, and without a scheme "broker.example/v1" is all path with an empty host.
TEST(ParseURL, AcceptsWhatGoAccepts) {
  struct Case {
    std::string in, path, host, requestURI;
  } cases[] = {
      {"https://h.example/io.karvo.tellwyn/v1/agents/a1", "/io.karvo.tellwyn/v1/agents/a1",
       "h.example", "/io.karvo.tellwyn/v1/agents/a1"},
      {"https://h/v1/x/a%2Fb?q=1", "/v1/x/a/b", "h", "/v1/x/a%2Fb?q=1"},
      {"http://127.0.0.1:8080/a b", "/a b", "127.0.0.1:8080", "/a%20b"},
      {"http://h/./../x", "/./../x", "h", "/./../x"},
      {"https://h", "", "h", "/"},
      {"http://u:p@[::1]:80/x#frag", "/x", "[::1]:80", "/x"},
      {"http://[fe80::1%25en0]:8080/x", "/x", "[fe80::1%en0]:8080", "/x"},
      {"http://[fe80::1%25a%20b]/x", "/x", "[fe80::1%a b]", "/x"},
      {"broker.example/v1", "broker.example/v1", "", "broker.example/v1"},
      {"HTTPS://H/x", "/x", "H", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // Ends the whole test at the first failed parse, since the lines below read through u and need
    // a value.
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->RequestURI(), c.requestURI);
  }
  auto u = ParseURL("HTTPS://H:8443/x");
  ASSERT_TRUE(u.has_value());
  // Only the scheme is lowered; the host keeps its capital "H".
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Hostname(), "H");
  EXPECT_EQ(u->Port(), "8443");
}

TEST(ParseURL, DecodesUserInformation) {
  struct Case {
    std::string in;
    bool hasUser, hasPassword;
    std::string user, password;
  } cases[] = {
      {"http://alice:p@ssw0rd@127.0.0.1:9", true, true, "alice", "p@ssw0rd"},
      {"http://a%20b:c%3Ad@h", true, true, "a b", "c:d"},
      {"http://alice@h", true, false, "alice", ""},
      {"http://:@h", true, true, "", ""},
      {"http://h", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(u->hasUser, c.hasUser);
    EXPECT_EQ(u->hasPassword, c.hasPassword);
    EXPECT_EQ(u->username, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

// Masking up to the first '@' would leave "ssw0rd" in the text, so the first row needs the last
// one before the host ends. An '@' after the path has begun is kept, as is "a@b" with no "://"
// before it, while an empty user part is still masked.
TEST(Redact, HidesUserInformationWhereverAUrlIsQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://alice:p@ssw0rd@127.0.0.1:9': x",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:9': x"},
      {R"(parse "https://u:p@h/x/v1/a b": invalid)", R"(parse "https://***@h/x/v1/a b": invalid)"},
      {"two: http://a:b@h1/p and socks5h://c@h2", "two: http://***@h1/p and socks5h://***@h2"},
      {"http://h/path@not-userinfo?q=a@b#c@d", "http://h/path@not-userinfo?q=a@b#c@d"},
      {"no url here: a@b", "no url here: a@b"},
      {"ends at ://", "ends at ://"},
      {"http://@h", "http://***@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(RedactURL, HidesUserInformationWithOrWithoutAScheme) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://alice:p@ssw0rd@127.0.0.1:9", "http://***@127.0.0.1:9"},
      {"alice:pw@proxy.example:3128", "***@proxy.example:3128"},
      {"alice:pw@proxy.example:3128/x@y", "***@proxy.example:3128/x@y"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"http://proxy.example:3128/a://b@c", "http://proxy.example:3128/a://b@c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
    // Left out instead of masked, the same user information goes with its '@'.
    std::string without = c.want;
    // Derives the second expectation by cutting the four characters "***@":
    // "***@proxy.example:3128" becomes "proxy.example:3128". Rows without a mask must come back
    // from WithoutUserinfo as they went in.
    if (auto at = without.find("***@"); at != std::string::npos) without.erase(at, 4);
    EXPECT_EQ(WithoutUserinfo(c.in), without);
  }
}

// The expected texts are raw strings, so "\x01" there is four characters, while the input holds
// the single control byte. "1a:b" fails where "a:b/c" passes because a scheme cannot start with a
// digit, which leaves the colon in the first path segment.
TEST(ParseURL, FailsWhereGoFails) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://h/\x01", R"(parse "https://h/\x01": net/url: invalid control character in URL)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/%4", R"(parse "https://h/%4": invalid URL escape "%4")"},
      {"https://h:port/x", R"(parse "https://h:port/x": invalid port ":port" after host)"},
      {"https://h o/x", R"(parse "https://h o/x": invalid character " " in host name)"},
      {"https://[::1/x", R"(parse "https://[::1/x": missing ']' in host)"},
      {"http://[::1%25{]/", R"(parse "http://[::1%25{]/": invalid character "{" in host name)"},
      {"http://[fe80::1%25%2F]/", R"(parse "http://[fe80::1%25%2F]/": invalid URL escape "%2F")"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"a:b/c", "" /* scheme "a", opaque: accepted */},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"https://h/x#%zz", R"(parse "https://h/x#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(u.has_value());
    } else {
      EXPECT_THAT(u, HasErrorText(c.want));
    }
  }
}

}  // namespace
}  // namespace tellwyn::url

namespace tellwyn::url {
namespace {

// The base path "/b/c/d;p" loses its last segment before a relative path is added, so "g" gives
// "/b/c/g". "?y" replaces only the query, "" keeps path and query, and "../../../g" stops at the
// root as "/g".
TEST(ResolveReference, Rfc3986Examples) {
  // RFC 3986 section 5.4, as Go's URL.ResolveReference gives them.
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y?z", "https://other:8443/y?z"},
      {"a%2Fb", "http://a/b/c/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto ref = ParseURL(c.ref);
    ASSERT_THAT(ref, IsOk());
    URL u = ResolveReference(*base, *ref);
    EXPECT_EQ(u.scheme + "://" + u.authority + u.RequestURI(), c.want);
  }
}

}  // namespace
}  // namespace tellwyn::url
