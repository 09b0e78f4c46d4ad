// Route forwarding: one table row per cloud method, and the one handler that turns a call's
// payload into a signed REST request to the broker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "base/error.hpp"
#include "ipc/server.hpp"

namespace tellwyn::methods {

struct route {
  std::string method;
  std::string pathTmpl;
  bool bodyVerb = false;
  std::vector<std::string> pathParams;
  std::vector<std::string> rawPathParams;
  std::vector<std::string> queryParams;
  std::vector<std::string> bodyParams;
  std::vector<std::string> headerParams;
};

// RouteRow is one line of the cloud route table.
struct RouteRow {
  std::string name;  // full method name, "tellwyn.usage"
  route r;
  std::string duration;  // "60s"
};

// CloudRoutes is the 52-row table in registration order.
const std::vector<RouteRow>& CloudRoutes();

ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r,
                     std::chrono::nanoseconds timeout);

// The pieces of forward, reachable from tests and fuzz targets.
namespace internal {

base::Result<std::map<std::string, std::string>> objectFields(std::string_view raw);
base::Result<std::string> fillPath(std::string_view tmpl,
                                   const std::vector<std::string>& pathParams,
                                   const std::vector<std::string>& rawPathParams,
                                   std::map<std::string, std::string>& fields);
std::string jsonScalar(std::string_view v);
// dur reads a route's duration text; the rules are base::ParseDuration's.
base::Result<std::chrono::nanoseconds> dur(std::string_view s);

}  // namespace internal

}  // namespace tellwyn::methods
