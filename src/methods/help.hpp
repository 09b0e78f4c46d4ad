// The help document: every method with its plane, kind, summary, parameters and latency class,
// encoded once at registration and answered as a copy.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ipc/server.hpp"

namespace tellwyn::methods {

struct methodDoc {
  std::string Method;
  std::string Plane;
  std::string Kind;
  std::string Summary;
  std::map<std::string, std::string> Params;  // empty: no "params" member
  std::string Duration;
  std::string Cost;
  std::string Roundtrip;
};

struct helpDoc {
  std::string App;
  std::string Version;
  std::string Description;
  std::string Backend;
  std::map<std::string, std::string> Planes;
  std::map<std::string, std::string> DurationClasses;
  std::vector<methodDoc> LocalMethods;
  std::vector<methodDoc> CloudMethods;
  std::vector<methodDoc> Methods;
};

// helpMethods is the table of all 54 rows in registration order.
const std::vector<methodDoc>& helpMethods();

ipc::Handler helpHandler(const std::string& version, const std::string& backendURL);

// The steps of helpHandler, reachable from tests.
namespace internal {

std::pair<std::vector<methodDoc>, std::vector<methodDoc>> splitPlanes(
    const std::vector<methodDoc>& ms);

// EncodeHelpDoc writes the document as compact JSON.
std::string EncodeHelpDoc(const helpDoc& doc);

}  // namespace internal

}  // namespace tellwyn::methods
