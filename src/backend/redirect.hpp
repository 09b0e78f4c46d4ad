// The rules a redirect chain follows, as Go's client has them: which answers are followed, the
// method, body and URL of the next request, which headers go along to another host, and the chain's
// limit. Pure functions of the request and its answer, so that each rule is tested by a table
// instead of through a broker.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "url/url.hpp"

namespace tellwyn::backend {

// kMaxRequests is the most requests in one redirect chain.
inline constexpr int kMaxRequests = 10;

// Hop is one request of a redirect chain.
struct Hop {
  std::string method;
  url::URL url;
  bool withBody = false;      // the transfer's body goes along
  bool sendSigned = true;     // the origin-only headers go along
  bool sendSensitive = true;  // Authorization and cookies go along
  int number = 1;             // its place in the chain, from 1
};

// Followed says whether an answer with status and location leads to a next request; any other
// answer, a redirect status without a Location among them, is the chain's answer.
bool Followed(long status, std::string_view location);

// NextHop is the request that follows hop's answer, a followed redirect of status to location, in
// a chain that began with a request to origin, with a body or not (originBody). The error is the
// text the chain ends with.
base::Result<Hop> NextHop(const Hop& hop, long status, std::string_view location,
                          const url::URL& origin, bool originBody);

// CheckTarget refuses a URL that no request can be sent to: a scheme other than http or https, or
// no host.
base::Status CheckTarget(const url::URL& target);

// SensitiveHeader names the headers that go along only to the origin's host or its subdomains.
bool SensitiveHeader(std::string_view name);

}  // namespace tellwyn::backend
