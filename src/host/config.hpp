// Start-up configuration: the broker base URL (built-in default, config.json beside the manifest,
// TELLWYN_BACKEND_URL) and the app version from the manifest. Neither ever fails: every problem
// falls back to the next source, silently.
#pragma once

#include <string>

namespace tellwyn::host {

struct appConfig {
  std::string BackendURL;  // JSON key "backend_url"
};

// resolveConfig reads config.json in the manifest's directory (or in $APP when manifestPath is
// empty) and lets a non-empty TELLWYN_BACKEND_URL override whatever that gave.
appConfig resolveConfig(const std::string& manifestPath);

// readAppVersion returns the manifest's "app_version", or "unknown" when there is none to be had.
std::string readAppVersion(const std::string& manifestPath);

namespace internal {

// DefaultBackendURL is the managed broker's endpoint; its host name is fixed at build time.
std::string DefaultBackendURL();

}  // namespace internal

}  // namespace tellwyn::host
