/*
 * Turns the method table into one JSON help document and builds the handler that answers with it.
 * helpHandler fills a helpDoc, sorts the rows by plane and encodes the result once; after that
 * each request gets the same shared text. The append helpers all write to the end of one string,
 * and commas between members are the caller's task, so the order of the calls is the order of the
 * JSON.
 */
#include "methods/help.hpp"

#include <memory>

#include "json/json.hpp"
#include "url/url.hpp"

namespace tellwyn::methods {
namespace {

constexpr std::string_view kApp = "io.karvo.tellwyn";
constexpr std::string_view kDescription =
    "Give your AI agent a real US/Canada phone number: place and receive voice calls, send and "
    "receive SMS/iMessage, and hold threaded conversations — all over REST, metered per user "
    "against a $5 budget.";

void appendKey(std::string& out, std::string_view key) {
  json::AppendString(out, key);
  out.push_back(':');
}

void appendTextMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  json::AppendString(out, value);
}

// std::map orders its keys by byte, which is the order the document promises.
void appendMap(std::string& out, const std::map<std::string, std::string>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    appendTextMember(out, k, v);
  }
  out.push_back('}');
}

void appendMethod(std::string& out, const methodDoc& d) {
  out.push_back('{');
  appendTextMember(out, "method", d.Method);
  out.push_back(',');
  appendTextMember(out, "plane", d.Plane);
  out.push_back(',');
  appendTextMember(out, "kind", d.Kind);
  out.push_back(',');
  appendTextMember(out, "summary", d.Summary);
  if (!d.Params.empty()) {
    out.push_back(',');
    appendKey(out, "params");
    appendMap(out, d.Params);
  }
  out.push_back(',');
  appendTextMember(out, "duration", d.Duration);
  // An optional member brings its own comma in front, so the object stays valid whichever of them
  // are left out. Duration before it is always written.
  if (!d.Cost.empty()) {
    out.push_back(',');
    appendTextMember(out, "cost", d.Cost);
  }
  if (!d.Roundtrip.empty()) {
    out.push_back(',');
    appendTextMember(out, "typical_roundtrip", d.Roundtrip);
  }
  out.push_back('}');
}

void appendMethods(std::string& out, std::string_view key, const std::vector<methodDoc>& ms) {
  appendKey(out, key);
  out.push_back('[');
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendMethod(out, ms[i]);
  }
  out.push_back(']');
}

}  // namespace

namespace internal {

std::pair<std::vector<methodDoc>, std::vector<methodDoc>> splitPlanes(
    const std::vector<methodDoc>& ms) {
  std::vector<methodDoc> local;
  std::vector<methodDoc> cloud;
  // Whatever is not exactly "cloud" counts as local, so no row is lost over an unknown plane. Rows
  // are copied and keep their order within each half.
  for (const auto& m : ms) {
    (m.Plane == "cloud" ? cloud : local).push_back(m);
  }
  return {std::move(local), std::move(cloud)};
}

std::string EncodeHelpDoc(const helpDoc& doc) {
  std::string out;
  // Room set aside in advance so that the many small appends seldom reallocate; a longer document
  // still grows the string as usual.
  out.reserve(48 * 1024);
  out.push_back('{');
  appendTextMember(out, "app", doc.App);
  out.push_back(',');
  appendTextMember(out, "version", doc.Version);
  out.push_back(',');
  appendTextMember(out, "description", doc.Description);
  out.push_back(',');
  appendTextMember(out, "backend", doc.Backend);
  out.push_back(',');
  appendKey(out, "planes");
  appendMap(out, doc.Planes);
  out.push_back(',');
  appendKey(out, "duration_classes");
  appendMap(out, doc.DurationClasses);
  out.push_back(',');
  appendMethods(out, "local_methods", doc.LocalMethods);
  out.push_back(',');
  appendMethods(out, "cloud_methods", doc.CloudMethods);
  out.push_back(',');
  appendMethods(out, "methods", doc.Methods);
  out.push_back('}');
  return out;
}

}  // namespace internal

ipc::Handler helpHandler(const std::string& version, const std::string& backendURL) {
  helpDoc doc;
  doc.App = kApp;
  doc.Version = version;
  doc.Description = kDescription;
  // The document reaches callers and the models behind them: a password in the URL stays here.
  doc.Backend = url::RedactURL(backendURL);
  doc.Planes = {
      {"local", "runs on THIS host via the local CLI — free, offline, no account"},
      {"cloud",
       "brokered to the tellwyn cloud as you — may debit credit; your resources are isolated per "
       "user"},
  };
  doc.DurationClasses = {
      {"fast", "<~1s — status or cheap call"},
      {"med", "~1-5s — moderate work"},
      {"slow", "~5-30s — heavy / multi-step"},
  };
  // The full table stays in the document beside its two halves, so each row is written twice: once
  // under its plane and once under "methods".
  doc.Methods = helpMethods();
  auto [local, cloud] = internal::splitPlanes(doc.Methods);
  doc.LocalMethods = std::move(local);
  doc.CloudMethods = std::move(cloud);

  // Encoded once, compact and escaped by our own writer, and shared by every reply as it is.
  auto encoded = std::make_shared<const std::string>(internal::EncodeHelpDoc(doc));
  // The handler outlives this call, so it captures the shared pointer by value to keep the text
  // alive. It ignores context and envelope, which makes the answer the same for every request.
  return ipc::Inline([encoded](const base::Context&, const ipc::Envelope&) {
    return ipc::Answer{.encoded = encoded};
  });
}

}  // namespace tellwyn::methods
