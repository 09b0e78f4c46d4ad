// Which hosts the sandbox answers to and posts webhooks to. It runs on people's own machines,
// where a web page in their browser is a caller too: a page can send requests to the sandbox
// under a name of its own that it points at 127.0.0.1 (DNS rebinding), and a webhook URL can be
// aimed at the sandbox itself or, through a name, at another machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tellwyn::sandbox {

// Listen is where the sandbox is served: the host as given to -listen (without brackets), the
// numeric address the listener is bound to, and its port (0 until it is bound).
struct Listen {
  std::string host = "127.0.0.1";
  std::string ip = "127.0.0.1";
  int port = 0;
};

// NumericIp is the canonical text of an IPv4 or IPv6 address literal (no brackets), an
// IPv4-mapped IPv6 address given as IPv4; nullopt for anything else, names included.
std::optional<std::string> NumericIp(std::string_view text);
// LoopbackIp: 127.0.0.0/8 or ::1, as NumericIp writes them.
bool LoopbackIp(std::string_view ip);
// LoopbackName: localhost and its subdomains, which resolve to loopback wherever they resolve.
bool LoopbackName(std::string_view host);

// RefuseHost says why a request with this Host header (nullopt when it has none) is not for this
// sandbox; nullopt when it may be answered.
std::optional<std::string> RefuseHost(std::optional<std::string_view> host, const Listen& at);

// ListenWarning is the start-up warning for a sandbox bound beyond loopback; nullopt on loopback.
std::optional<std::string> ListenWarning(std::string_view listen, const Listen& at);

// Resolver gives the numeric addresses of a host name. Tests hand in one of their own, so that
// no name is looked up outside the machine.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// WebhookUrl is a webhook URL taken apart: scheme "http" or "https", host without brackets and
// in lower case, port (the scheme's default when not written), and path with the query.
struct WebhookUrl {
  std::string scheme, host;
  int port = 0;
  std::string path;
};
base::Result<WebhookUrl> ParseWebhookUrl(std::string_view url);

// SelfUrl says why a webhook URL names the sandbox itself as far as its text tells (an address
// literal or a loopback name, and the sandbox's port); nullopt when it does not.
std::optional<std::string> SelfUrl(std::string_view url, const Listen& at);

// Target is where one delivery goes: the URL, and the address checked, which is the address
// connected to, so that a name cannot resolve to another one between the check and the POST.
struct Target {
  WebhookUrl url;
  std::string ip;
};

// PinTarget resolves a webhook URL's host once and checks every address it gives: loopback
// (unless allowRemote), and none the sandbox's own. The error says why it is not posted to.
base::Result<Target> PinTarget(std::string_view url, const Listen& at, bool allowRemote,
                               const Resolver& resolve);

}  // namespace tellwyn::sandbox
