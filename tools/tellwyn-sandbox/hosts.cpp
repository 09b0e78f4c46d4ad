/*
 * Decides which Host headers the sandbox answers and which webhook URLs it posts to. Authorities
 * are taken apart by splitAuthority, and NumericIp brings address literals to one canonical
 * spelling, which the loopback and own-address tests rely on because they compare plain text.
 * Inbound requests go through RefuseHost. Outbound URLs go through ParseWebhookUrl, called by
 * SelfUrl, which judges the text alone, and by PinTarget, which also resolves names. Nothing is
 * kept between calls.
 */
#include "hosts.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/text.hpp"

namespace tellwyn::sandbox {
namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // The cast matters: isdigit is undefined for the negative values a signed char can hold.
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

bool wildcard(std::string_view ip) { return ip == "0.0.0.0" || ip == "::"; }

// Authority is host[:port] split; bracketed hosts must be IPv6 literals.
struct Authority {
  std::string host;  // lower case, no brackets
  // Points into the text given to splitAuthority, so it must not outlive that text; empty when no
  // port was written.
  std::string_view port;
  bool ok = false;
};

// "[::1]:8080" gives host "::1" and port "8080". Early returns leave ok false, so callers test ok
// before using the parts.
Authority splitAuthority(std::string_view a) {
  Authority out;
  std::string_view host;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return out;
    host = a.substr(1, close - 1);
    std::string text(host);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return out;
    a.remove_prefix(close + 1);
  } else {
    // An unbracketed "::1" splits at its first colon into an empty host and the rest "::1", which
    // then fails the digits test.
    auto colon = a.find(':');
    host = a.substr(0, colon);
    a.remove_prefix(colon == std::string_view::npos ? a.size() : colon);
  }
  if (!a.empty()) {
    // Six characters are the colon and five digits. That keeps std::stoi in ParseWebhookUrl within
    // an int; 99999 passes here and is refused there.
    if (a[0] != ':' || !digits(a.substr(1)) || a.size() > 6) return out;
    out.port = a.substr(1);
  }
  out.host = base::AsciiLower(host);
  out.ok = !out.host.empty();
  return out;
}

// localIp: an address of one of this machine's interfaces.
bool localIp(std::string_view ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // A match ends the loop through its condition, not a return, so the list is still freed.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    const void* raw = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    }
    if (raw && ::inet_ntop(i->ifa_addr->sa_family, raw, buf, sizeof buf)) {
      // Passing through NumericIp gives the same spelling as ip, which must itself be canonical
      // for the comparison to hold.
      auto canonical = NumericIp(buf);
      found = canonical && *canonical == ip;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// selfIp: a connection to ip on the sandbox's port would reach the sandbox. A wildcard listener
// takes every address of the machine.
bool selfIp(std::string_view ip, const Listen& at) {
  if (ip == at.ip) return true;
  return wildcard(at.ip) && (LoopbackIp(ip) || localIp(ip));
}

std::string hostPort(std::string_view host, int port) {
  return fmt::format("{}{}{}:{}", host.find(':') != std::string_view::npos ? "[" : "", host,
                     host.find(':') != std::string_view::npos ? "]" : "", port);
}

}  // namespace

// Parsing and printing again removes differences in spelling: "0:0:0:0:0:0:0:1" becomes "::1".
// inet_pton takes only full dotted IPv4, so "127.1" gives nullopt, just as a name does.
std::optional<std::string> NumericIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf));
}

// A prefix test is enough only for NumericIp's output; a name such as "127.example" would pass it
// too.
bool LoopbackIp(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

bool LoopbackName(std::string_view host) {
  std::string h = base::AsciiLower(host);
  // ".localhost" is 10 characters, so the size test demands something before the dot.
  return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
}

// The port in the header plays no part. A malformed authority skips the tests and ends in the
// refusal below.
std::optional<std::string> RefuseHost(std::optional<std::string_view> host, const Listen& at) {
  // Browsers always send Host, so a request without one cannot be a page's request under a name
  // it rebound to this machine; HTTP/1.0 clients of one's own may leave it out.
  if (!host || host->empty()) return std::nullopt;
  Authority a = splitAuthority(*host);
  if (a.ok) {
    if (base::EqualFoldAscii(a.host, at.host)) return std::nullopt;
    if (auto ip = NumericIp(a.host)) {
      // An address literal cannot be rebound: beyond loopback, any of them is a way in.
      if (LoopbackIp(*ip) || *ip == at.ip || !LoopbackIp(at.ip)) return std::nullopt;
    } else if (LoopbackName(a.host)) {
      return std::nullopt;
    }
  }
  std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  if (!at.host.empty() && !LoopbackName(at.host) && !NumericIp(at.host)) names.push_back(at.host);
  if (!LoopbackIp(at.ip)) names.push_back("this machine's IP addresses");
  std::string last = names.back();
  names.pop_back();
  return fmt::format(
      "misdirected request: Host {:?} is not a name of this sandbox, which answers to {} and {} "
      "(so that no web page can reach it under a name of its own)",
      *host, fmt::join(names, ", "), last);
}

// The bound address decides; listen is only quoted. A wildcard address is not loopback, so it
// warns as well.
std::optional<std::string> ListenWarning(std::string_view listen, const Listen& at) {
  if (LoopbackIp(at.ip)) return std::nullopt;
  return fmt::format(
      "warning: {} is not a loopback address: anyone who can reach it can read, seed and reset "
      "this sandbox through /_sandbox/, which asks for no signature, webhook secrets included",
      listen);
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Fail(base::MakeError(::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* raw =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Duplicates are dropped but the resolver's order is kept, since PinTarget connects to the
    // first address.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        ::inet_ntop(ai->ai_family, raw, buf, sizeof buf) &&
        std::find(out.begin(), out.end(), buf) == out.end()) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

base::Result<WebhookUrl> ParseWebhookUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::MakeError(fmt::format("{:?} {}", url, why)));
  };
  if (std::any_of(url.begin(), url.end(), [](char c) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and count as control
        // characters.
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      })) {
    return fail("holds spaces, control characters or backslashes");
  }
  auto sep = url.find("://");
  WebhookUrl out;
  out.scheme = base::AsciiLower(url.substr(0, sep));
  if (sep == std::string_view::npos || (out.scheme != "http" && out.scheme != "https")) {
    return fail("is not an http:// or https:// URL");
  }
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A user name makes the host hard to tell for people reading the URL
  // (http://127.0.0.1@elsewhere/): not worth supporting for a local receiver.
  if (authority.find('@') != std::string_view::npos) return fail("has a user name (user@host)");
  Authority a = splitAuthority(authority);
  if (!a.ok) return fail("has no host, or a malformed one");
  out.host = a.host;
  out.port = out.scheme == "https" ? 443 : 80;
  if (!a.port.empty()) {
    // splitAuthority let through one to five digits, so stoi cannot throw; 0 and 65536 to 99999
    // are refused next.
    out.port = std::stoi(std::string(a.port));
    if (out.port < 1 || out.port > 65535) return fail("has a port outside 1-65535");
  }
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  out.path = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  return out;
}

// nullopt is no approval: a URL that does not parse gives it too, and so does a name that merely
// resolves to the sandbox, which PinTarget finds later.
std::optional<std::string> SelfUrl(std::string_view url, const Listen& at) {
  if (at.port == 0) return std::nullopt;
  auto u = ParseWebhookUrl(url);
  if (!u || u->port != at.port) return std::nullopt;
  bool self = false;
  if (auto ip = NumericIp(u->host)) {
    self = selfIp(*ip, at);
  } else {
    self = base::EqualFoldAscii(u->host, at.host) ||
           (LoopbackName(u->host) && (LoopbackIp(at.ip) || wildcard(at.ip)));
  }
  if (!self) return std::nullopt;
  return fmt::format("{} is the sandbox's own address ({}): webhooks go to a receiver of your own",
                     hostPort(u->host, u->port), hostPort(at.ip, at.port));
}

base::Result<Target> PinTarget(std::string_view url, const Listen& at, bool allowRemote,
                               const Resolver& resolve) {
  auto u = ParseWebhookUrl(url);
  if (!u) return base::Fail(base::MakeError("not sent: " + u.error().text));
  std::vector<std::string> ips;
  bool named = false;
  if (auto ip = NumericIp(u->host)) {
    ips.push_back(*ip);
  } else {
    auto got = resolve(u->host);
    if (!got) {
      return base::Fail(base::MakeError(
          fmt::format("not sent: cannot resolve {}: {}", u->host, got.error().text)));
    }
    // Entries are brought to canonical form for the text comparisons below; those that are not
    // addresses are dropped.
    for (const std::string& g : *got) {
      if (auto ip = NumericIp(g)) ips.push_back(*ip);
    }
    if (ips.empty()) {
      return base::Fail(base::MakeError(fmt::format("not sent: {} has no address", u->host)));
    }
    named = true;
  }
  // "10.0.0.1 is ...", or "name resolves to 10.0.0.1, ..."
  auto is = [&](const std::string& what, std::string_view rest) {
    return base::Fail(
        base::MakeError(named ? fmt::format("not sent: {} resolves to {}, {}", u->host, what, rest)
                              : fmt::format("not sent: {} is {}", what, rest)));
  };
  // Every address, not only the one connected to: a name that also leads elsewhere is not a
  // local receiver.
  for (const std::string& ip : ips) {
    if (!allowRemote && !LoopbackIp(ip)) {
      return is(ip,
                "not a loopback address: the sandbox posts only to loopback addresses unless "
                "started with -allow-remote-webhooks");
    }
    if (u->port == at.port && selfIp(ip, at)) {
      return is(hostPort(ip, u->port),
                "the sandbox's own address: webhooks go to a receiver of your own");
    }
  }
  // ips is not empty here: a literal added one entry, and a name without addresses has returned.
  // The first has passed the checks like the others.
  return Target{std::move(*u), ips.front()};
}

}  // namespace tellwyn::sandbox
