// config.json and the manifest as start-up reads them: whatever the two files hold, the broker
// base URL and the app version are what an independent decoding (RapidJSON, with Go's matching
// of member names) predicts, and a bad file only ever falls back to the default. The lexical path
// cleaning that locates config.json keeps its own rules on any text.
//
// Input: config.json, NUL, manifest, NUL, a path text; the input's length picks how the app
// directory is found (manifest path, $APP, or an overriding TELLWYN_BACKEND_URL).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.hpp"
#include "check.hpp"
#include "host/config.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace {

using namespace tellwyn;

// recordField is the decoded text field of a record read from content, or nothing when the
// decode fails or when there is no independent reading of the content.
std::optional<std::optional<std::string>> recordField(std::string_view content,
                                                      std::string_view field) {
  if (!json::Valid(content)) return std::optional<std::string>{};
#ifdef TELLWYN_FUZZ_ORACLE
  auto doc = fuzz::ParseForOracle(content);
  if (!doc) return std::nullopt;
  return fuzz::TextRecordField(*doc, field);
#else
  (void)field;
  return std::nullopt;
#endif
}

void checkClean(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return;
  const std::string c = base::Clean(p);
  FUZZ_CHECK(base::Clean(c) == c, c);
  FUZZ_CHECK(!c.empty() && (c == "/" || !c.ends_with('/')), c);
  FUZZ_CHECK((c.front() == '/') == p.starts_with('/'), c);
  FUZZ_CHECK(c.find("//") == std::string::npos, c);
  const std::string wrapped = "/" + c + "/";
  FUZZ_CHECK(c == "." || wrapped.find("/./") == std::string::npos, c);
  // ".." may only lead a relative path, never follow a name it could cancel.
  for (std::size_t at = wrapped.find("/../"); at != std::string::npos;
       at = wrapped.find("/../", at + 1)) {
    FUZZ_CHECK(!c.starts_with('/') && (at == 0 || wrapped.substr(0, at + 1).ends_with("/../")), c);
  }
  // Without "." or ".." elements, cleaning only squeezes slashes.
  if (("/" + std::string(p) + "/").find("/./") == std::string::npos &&
      ("/" + std::string(p) + "/").find("/../") == std::string::npos && p != "." && p != ".." &&
      !p.ends_with("/.") && !p.ends_with("/..") && !p.starts_with("./") && !p.starts_with("../")) {
    std::string squeezed;
    for (char ch : p) {
      if (!(ch == '/' && squeezed.ends_with('/'))) squeezed.push_back(ch);
    }
    if (squeezed.size() > 1 && squeezed.ends_with('/')) squeezed.pop_back();
    if (squeezed.empty()) squeezed = ".";
    FUZZ_CHECK(c == squeezed, c);
  }
  const auto slash = p.rfind('/');
  const std::string dir = base::Dir(p);
  FUZZ_CHECK(dir == (slash == std::string_view::npos ? "." : base::Clean(p.substr(0, slash + 1))),
             dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto parts = fuzz::Parts(in, 3);
  const std::string_view config = parts[0], manifest = parts[1], extra = parts[2];
  checkClean(extra);

  const std::string& scratch = fuzz::ScratchDir();
  fuzz::EmptyDir(scratch);
  const std::string app = scratch + "/app";
  FUZZ_CHECK(::mkdir(app.c_str(), 0755) == 0 && ::mkdir((app + "/sub").c_str(), 0755) == 0, app);
  fuzz::WriteFile(app + "/config.json", config);
  fuzz::WriteFile(app + "/manifest.json", manifest);

  const int mode = static_cast<int>(size % 3);
  std::string manifestPath = app + "/./sub/..//manifest.json";
  ::unsetenv("TELLWYN_BACKEND_URL");
  ::setenv("APP", (scratch + "/elsewhere").c_str(), 1);  // a manifest path wins over $APP
  if (mode == 1) {
    manifestPath.clear();
    ::setenv("APP", app.c_str(), 1);
  }
  const bool override = mode == 2 && !extra.empty() && extra.find('\0') == std::string_view::npos;
  if (override) ::setenv("TELLWYN_BACKEND_URL", std::string(extra).c_str(), 1);

  const std::string def = host::internal::DefaultBackendURL();
  FUZZ_CHECK(def.starts_with("https://") && def.ends_with("/io.karvo.tellwyn"), def);
  const std::string url = host::resolveConfig(manifestPath).BackendURL;
  const std::string version = host::readAppVersion(manifestPath);
  ::unsetenv("TELLWYN_BACKEND_URL");
  ::unsetenv("APP");

  if (override) {
    FUZZ_CHECK(url == extra, url);
  } else if (auto want = recordField(config, "backend_url")) {
    FUZZ_CHECK(url == (*want && !(*want)->empty() ? **want : def), url);
  } else {
    FUZZ_CHECK(url == def || json::Valid(config), url);
  }

  if (manifestPath.empty()) {
    FUZZ_CHECK(version == "unknown", version);
  } else if (auto want = recordField(manifest, "app_version")) {
    FUZZ_CHECK(version == (*want && !(*want)->empty() ? **want : "unknown"), version);
  }
  FUZZ_CHECK(!version.empty() && !url.empty(), "an empty version or base URL");
  return 0;
}
