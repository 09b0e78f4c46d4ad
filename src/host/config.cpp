#include "host/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "json/json.hpp"

#ifndef TELLWYN_BROKER_HOST
#error "TELLWYN_BROKER_HOST must be defined by the build"
#endif

namespace tellwyn::host {

namespace {

std::string Getenv(const char* name) {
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

std::string DefaultBackendURL() {
  return std::string("https://") + TELLWYN_BROKER_HOST + "/io.karvo.tellwyn";
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."; a rooted one drops them
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, slash + 1));
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

appConfig resolveConfig(const std::string& manifestPath) {
  const std::string app = Getenv("APP");
  const std::string appDir = manifestPath.empty() ? app : Dir(manifestPath);
  appConfig cfg{DefaultBackendURL()};
  if (!appDir.empty()) {
    if (auto data = ReadFile(Clean(appDir + "/config.json"))) {
      auto url = decodeTextRecord(*data, "backend_url", "appConfig.backend_url");
      if (url && !url->empty()) cfg.BackendURL = std::move(*url);
    }
  }
  if (std::string env = Getenv("TELLWYN_BACKEND_URL"); !env.empty()) cfg.BackendURL = env;
  return cfg;
}

std::string readAppVersion(const std::string& manifestPath) {
  if (manifestPath.empty()) return "unknown";
  auto data = ReadFile(manifestPath);
  if (!data) return "unknown";
  auto version = decodeTextRecord(*data, "app_version", "manifest.app_version");
  if (!version || version->empty()) return "unknown";
  return *version;
}

}  // namespace tellwyn::host
