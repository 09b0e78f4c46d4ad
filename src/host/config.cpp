#include "host/config.hpp"

#include <array>
#include <cstdlib>
#include <optional>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "json/json.hpp"

#ifndef TELLWYN_BROKER_HOST
#error "TELLWYN_BROKER_HOST must be defined by the build"
#endif

namespace tellwyn::host {

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// decodeTextRecord reads a JSON document into a record with the single text field `key`, the way
// the standard decoder fills a struct: the whole document must be valid, an object or null, keys
// match the field exactly or else without regard to case, the last match wins, and a value of any
// kind but string or null is an error. Returns nothing on any error.
std::optional<std::string> decodeTextRecord(std::string_view raw, std::string_view key,
                                            std::string_view goField) {
  if (!json::Valid(raw)) return std::nullopt;
  auto members = json::Members(raw);
  if (!members) return std::nullopt;
  const std::array<std::string_view, 1> fields{key};
  std::string value;
  bool failed = false;
  for (const auto& m : *members) {
    if (json::FieldIndex(m.name, fields) != 0) continue;
    auto text = json::DecodeText(m.value, goField);
    // The decoder goes on after a wrong kind but reports it; the whole decode counts as failed.
    if (!text) {
      failed = true;
      continue;
    }
    // null leaves the field as it was.
    if (json::KindOf(m.value) == json::Kind::kNull) continue;
    value = std::move(*text);
  }
  if (failed) return std::nullopt;
  return value;
}

}  // namespace

namespace internal {

std::string DefaultBackendURL() {
  return std::string("https://") + TELLWYN_BROKER_HOST + "/io.karvo.tellwyn";
}

}  // namespace internal

appConfig resolveConfig(const std::string& manifestPath) {
  const std::string app = envText("APP");
  const std::string appDir = manifestPath.empty() ? app : base::Dir(manifestPath);
  appConfig cfg{internal::DefaultBackendURL()};
  if (!appDir.empty()) {
    if (auto data = base::ReadFile(base::Clean(appDir + "/config.json"))) {
      auto url = decodeTextRecord(*data, "backend_url", "appConfig.backend_url");
      if (url && !url->empty()) cfg.BackendURL = std::move(*url);
    }
  }
  if (std::string env = envText("TELLWYN_BACKEND_URL"); !env.empty()) cfg.BackendURL = env;
  return cfg;
}

std::string readAppVersion(const std::string& manifestPath) {
  if (manifestPath.empty()) return "unknown";
  auto data = base::ReadFile(manifestPath);
  if (!data) return "unknown";
  auto version = decodeTextRecord(*data, "app_version", "manifest.app_version");
  if (!version || version->empty()) return "unknown";
  return *version;
}

}  // namespace tellwyn::host
