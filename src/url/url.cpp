/*
 * Parses URLs into parts, resolves references, escapes and unescapes text, and masks user
 * information. ParseURL cuts off the fragment and hands the rest to parse, which peels off scheme,
 * query and authority before it decodes the path. ShouldEscape is the one table behind both
 * directions: Escape encodes by it, and unescape uses it to refuse bytes in hosts and zones. A
 * path is held decoded in path, with rawPath beside it only when the default escaping would not
 * give back the original text. The redaction functions work on plain text and do not need it to
 * parse.
 */
#include "url/url.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tellwyn::url {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Answers whether c must be percent-encoded in the given part of a URL. Bytes that no case lists,
// among them '%', space and everything from 0x80 up, fall through to true. The part decides the
// reserved ones: '/' stays as it is under kPath but becomes %2F under kPathSegment.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (isAlnum(c)) return false;
  // What a host may hold literally, including the brackets and colons of IPv6 addresses. unescape
  // relies on this list too.
  if (mode == EscapeMode::kHost || mode == EscapeMode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::kQueryComponent:
          return true;
        case EscapeMode::kFragment:
          return false;
        case EscapeMode::kHost:
        case EscapeMode::kZone:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == EscapeMode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes %XX sequences and fails on the first bad one. Only kHost, kZone and kQueryComponent
// change the result; the other modes decode alike.
base::Result<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" at the end fails here before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Fail("invalid URL escape " + base::GoQuote(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte, which a host must spell out: "%41" is refused,
      // "%C3" is decoded, and "%25" is let through.
      if (mode == EscapeMode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Fail("invalid URL escape " + base::GoQuote(s.substr(i, 3)));
      }
      const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A zone may encode '%', space and whatever a host may hold literally, so "%20" passes and
      // "%2F" fails.
      if (mode == EscapeMode::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          ShouldEscape(v, EscapeMode::kHost)) {
        return base::Fail("invalid URL escape " + base::GoQuote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == EscapeMode::kHost || mode == EscapeMode::kZone) &&
        static_cast<unsigned char>(c) < 0x80 && ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return base::Fail("invalid character " + base::GoQuote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(mode == EscapeMode::kQueryComponent && c == '+' ? ' ' : c);
    ++i;
  }
  return out;
}

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kPathSegment);
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, EscapeMode::kQueryComponent);
}

std::string Escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      base::AppendHex(out, c, base::kUpperHex);
    }
  }
  return out;
}

namespace {

// Tells whether rawPath can be used as written. It lets through a few characters that Escape would
// encode, such as '[' and '!', and takes '%' without looking at its digits, which EscapedPath
// checks by decoding.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, EscapeMode::kPath)) return false;
    }
  }
  return true;
}

// Takes "", ":" and ":" with digits, so "host:" has a valid, empty port.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return base::Fail("missing ']' in host");
    auto colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(fmt::format("invalid port {} after host", base::GoQuote(colonPort)));
    }
    // An IPv6 zone ("%25eth0") may hold bytes a host may not; decode it on its own.
    auto zone = host.substr(0, i).find("%25");
    // "[fe80::1%25eth0]:80" is decoded as "[fe80::1", "%25eth0" and "]:80", giving
    // "[fe80::1%eth0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), EscapeMode::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), EscapeMode::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), EscapeMode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return base::Fail(fmt::format("invalid port {} after host", base::GoQuote(colonPort)));
    }
  }
  return unescape(host, EscapeMode::kHost);
}

base::Status parseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates: "a@b@host" has user information "a@b" and host "host".
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Fail(host.error());
  if (at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return base::Fail("net/url: invalid userinfo");
    auto colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), EscapeMode::kUserPassword);
    if (!user) return base::Fail(user.error());
    u.hasUser = true;
    u.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = unescape(userinfo.substr(colon + 1), EscapeMode::kUserPassword);
      if (!pass) return base::Fail(pass.error());
      u.hasPassword = true;
      u.password = std::move(*pass);
    }
  }
  // authority keeps the raw text with its user information, while host is decoded and has none.
  u.authority = std::string(authority);
  u.host = std::move(*host);
  return {};
}

base::Result<URL> parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      u.scheme = base::AsciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // The colon matters only before the first slash: "1a:b" is refused, "x/1a:b" is accepted.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return base::Fail(st.error());
  }
  auto path = unescape(rest, EscapeMode::kPath);
  if (!path) return base::Fail(path.error());
  u.path = std::move(*path);
  // "/a%20b" escapes back to itself and needs no rawPath; "/a%2Fb" decodes to "/a/b", so the raw
  // form is kept to tell the encoded slash from a separator.
  if (Escape(u.path, EscapeMode::kPath) != rest) u.rawPath = std::string(rest);
  return u;
}

// resolvePath merges a reference path into a base path and removes "." and ".." segments.
std::string resolvePath(std::string_view base, std::string_view ref) {
  // An empty ref keeps the base whole, a relative one replaces what follows the base's last slash,
  // and one with a leading slash replaces everything.
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst starts with one slash of its own, so a rooted path builds up as "//a/b" until the extra
  // one is erased at the end. For base "/a/b/c" and ref "../d", full is "/a/b/../d", dst goes from
  // "//a/b" to "//a" to "//a/d", and the result is "/a/d".
  std::string dst = "/";
  std::string_view remaining = full, elem;
  bool first = true, found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory: "/a/b/.." becomes "/a/", not "/a".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// setPath sets the path from its escaped form, keeping that form when it is not the default.
void setPath(URL& u, const std::string& escaped) {
  auto path = unescape(escaped, EscapeMode::kPath);
  u.path = path ? *path : escaped;
  u.rawPath = Escape(u.path, EscapeMode::kPath) == escaped ? "" : escaped;
}

}  // namespace

// Starts from a copy of ref and fills in from base what ref leaves out. The order of the cases
// matters, since each one rests on the earlier ones not applying.
URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.authority.empty()) {
    setPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  // parse sets opaque only with a scheme, so this serves a URL put together by other means.
  if (!ref.opaque.empty()) {
    url.authority.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // An empty reference inherits the base query, but a bare "?" has forceQuery set and so drops it.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) url.rawQuery = base.rawQuery;
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.authority.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  url.authority = base.authority;
  url.host = base.host;
  // Merging the escaped forms keeps an encoded slash inside its segment: "/a%2Fb/c" with "d" gives
  // "/a%2Fb/d".
  setPath(url, resolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {  // std::map iterates in ascending byte order
    if (v.empty()) continue;
    if (!out.empty()) out.push_back('&');
    out += Escape(k, EscapeMode::kQueryComponent);
    out.push_back('=');
    out += Escape(v, EscapeMode::kQueryComponent);
  }
  return out;
}

std::string URL::EscapedPath() const {
  // rawPath counts only while it still decodes to path, so after a change to path alone the new
  // value wins.
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    auto p = unescape(rawPath, EscapeMode::kPath);
    if (p && *p == path) return rawPath;
  }
  // Escape would turn it into "%2A".
  if (path == "*") return "*";
  return Escape(path, EscapeMode::kPath);
}

std::string URL::RequestURI() const {
  std::string out;
  if (!opaque.empty()) {
    // An opaque part starting with "//" would read as an authority, so the scheme goes in front of
    // it.
    out = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  } else {
    out = EscapedPath();
    if (out.empty()) out = "/";
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto i = h.find(']');
    return std::string(h.substr(1, i == std::string_view::npos ? h.npos : i - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon belongs to the address, before the closing bracket, so there is no
  // port.
  if (h.starts_with('[') && h.find(']') > colon) return "";
  auto port = h.substr(colon + 1);
  if (!validOptionalPort(h.substr(colon))) return "";
  return std::string(port);
}

namespace {

// authorityEnd is where an authority that starts at `from` ends: at the path, query or fragment,
// or at what cannot be part of a URL in a text (white space, quotes, escapes, brackets of prose).
std::size_t authorityEnd(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return i;
    switch (c) {
      case '/':
      case '?':
      case '#':
      case '"':
      case '\\':
      case '`':
      case '<':
      case '>':
        return i;
      default:
        break;
    }
  }
  return s.size();
}

// redactFrom appends s[from, end of its authority) to out with the user information as "***"
// (or, with mask empty, left out with its '@'), and says where the authority ended.
std::size_t redactFrom(std::string_view s, std::size_t from, std::string& out,
                       std::string_view mask = "***") {
  auto end = authorityEnd(s, from);
  // The last '@' is used so that a password containing one is masked whole: "u:p@q@h/x" appends
  // "***@h".
  auto at = s.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) {
    out.append(s.substr(from, end - from));
  } else {
    if (!mask.empty()) out.append(mask).push_back('@');
    out.append(s.substr(from + at + 1, end - from - at - 1));
  }
  return end;
}

// rewriteURL is RedactURL with the mask given.
std::string rewriteURL(std::string_view value, std::string_view mask) {
  auto mark = value.find("://");
  auto slash = value.find('/');
  std::size_t from = mark != std::string_view::npos && mark <= slash ? mark + 3 : 0;
  std::string out(value.substr(0, from));
  auto end = redactFrom(value, from, out, mask);
  out.append(value.substr(end));
  return out;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (auto mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", done)) {
    // Everything before done is already in out. The scan resumes where the authority ended, so
    // several URLs in one text are each handled.
    out.append(text.substr(done, mark + 3 - done));
    done = redactFrom(text, mark + 3, out);
  }
  out.append(text.substr(done));
  return out;
}

std::string RedactURL(std::string_view value) { return rewriteURL(value, "***"); }

std::string WithoutUserinfo(std::string_view value) { return rewriteURL(value, ""); }

base::Result<URL> ParseURL(std::string_view raw) {
  auto hash = raw.find('#');
  auto u = parse(raw.substr(0, hash));
  if (!u) {
    return base::Fail(
        fmt::format("parse {}: {}", base::GoQuote(raw.substr(0, hash)), u.error().text));
  }
  if (hash != std::string_view::npos) {
    // The fragment is decoded only to check its escapes; the returned URL does not carry it.
    auto frag = unescape(raw.substr(hash + 1), EscapeMode::kFragment);
    if (!frag)
      return base::Fail(fmt::format("parse {}: {}", base::GoQuote(raw), frag.error().text));
  }
  return u;
}

}  // namespace tellwyn::url
