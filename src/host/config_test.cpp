/*
 * Runs resolveConfig and readAppVersion against real files and real environment variables. The
 * fixture gives each test an empty directory tree and a known environment, and puts the process
 * state back afterwards. The large table then lays out config files in up to three places, sets
 * the variables and checks which source supplied the URL. Since the working directory and the
 * environment belong to the whole process, these tests must not run at the same time as others in
 * one process.
 */
#include "host/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/temp_dir.hpp"

namespace tellwyn::host {
namespace {

namespace fs = std::filesystem;

// Spelled out again here instead of calling DefaultBackendURL, so that a change to the path in the
// code under test shows up as a failure.
const std::string kDefault = std::string("https://") + TELLWYN_BROKER_HOST + "/io.karvo.tellwyn";

// The stream is a temporary, so it is flushed and closed at the end of the statement and a read
// right after it sees the whole text. The parent directory must exist already, as ofstream does
// not create it.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Each test runs in a fresh temporary directory, which is also the working directory, with APP
// and TELLWYN_BACKEND_URL unset and restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory has to be recorded before the switch, or TearDown would have nowhere to
    // return to.
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    for (const char* name : {"APP", "TELLWYN_BACKEND_URL"}) {
      const char* v = std::getenv(name);
      // An unset variable is saved as nullopt and an empty one as "", so TearDown can restore the
      // difference. The value is copied before unsetenv, after which the pointer from getenv may
      // no longer be valid.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    fs::create_directories(dir_ / "a/b");
    fs::create_directories(dir_ / "app");
  }
  void TearDown() override {
    // Leaves the temporary directory while it still exists: tmp_ is a member and is destroyed only
    // after TearDown.
    fs::current_path(oldCwd_);
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // nullopt removes the variable, whereas "" sets it to an empty value; the table has rows for
  // both.
  static void SetEnv(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  ::tellwyn::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path dir_ = tmp_.path();
  fs::path oldCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With no manifest and APP unset there is no directory to look in, so the built-in URL is all that
// remains.
TEST_F(ConfigTest, DefaultIsTheManagedBroker) {
  EXPECT_EQ(internal::DefaultBackendURL(), kDefault);
  EXPECT_EQ(resolveConfig("").BackendURL, kDefault);
}

// Each row sets up all the sources at once, including those that must lose. The URL that comes
// back therefore shows not only that the right source was read but also that the others were
// passed over.
TEST_F(ConfigTest, PicksTheBaseURLInPrecedenceOrder) {
  struct Case {
    std::string name;
    std::string manifest;  // relative to the temp dir; "" for none
    // Left empty, APP is unset; otherwise it names a directory under the temporary one, and "" is
    // passed on as it is.
    std::optional<std::string> app;
    std::optional<std::string> env;
    std::optional<std::string> manifestDirConfig;  // a/b/config.json
    std::optional<std::string> appDirConfig;       // app/config.json
    // SetUp makes the temporary directory the working one, so this file is what a lookup of
    // "./config.json" finds. The rows with neither manifest nor APP put a good URL here to show
    // that it is not picked up by accident.
    std::optional<std::string> cwdConfig;          // ./config.json
    std::string want;
  };
  // The two URLs differ so that a result tells which of the files it came from.
  const std::string ok1 = R"({"backend_url":"https://one.example/x"})";
  const std::string ok2 = R"({"backend_url":"https://two.example/y"})";
  const Case cases[] = {
      {"manifest dir config", "a/b/manifest.json", {}, {}, ok1, {}, {}, "https://one.example/x"},
      {"manifest dir wins over APP",
       "a/b/manifest.json",
       "app",
       {},
       ok1,
       ok2,
       {},
       "https://one.example/x"},
      {"APP ignored once a manifest is given",
       "a/b/manifest.json",
       "app",
       {},
       {},
       ok2,
       {},
       kDefault},
      {"APP without manifest", "", "app", {}, {}, ok2, {}, "https://two.example/y"},
      {"neither: no file read", "", {}, {}, {}, {}, ok1, kDefault},
      {"empty APP counts as unset", "", "", {}, {}, {}, ok1, kDefault},
      {"env wins over manifest dir",
       "a/b/manifest.json",
       {},
       "http://env.example",
       ok1,
       {},
       {},
       "http://env.example"},
      {"env wins over APP", "", "app", "http://env.example", {}, ok2, {}, "http://env.example"},
      {"env wins over default", "", {}, "http://env.example", {}, {}, {}, "http://env.example"},
      {"empty env counts as unset",
       "a/b/manifest.json",
       {},
       "",
       ok1,
       {},
       {},
       "https://one.example/x"},
      {"env is not trimmed or checked", "", {}, " not a url/ ", {}, {}, {}, " not a url/ "},
      {"manifest without dir part reads ./config.json",
       "manifest.json",
       "app",
       {},
       {},
       ok2,
       ok1,
       "https://one.example/x"},
      {"manifest dir is cleaned",
       "a//b/./manifest.json",
       {},
       {},
       ok1,
       {},
       {},
       "https://one.example/x"},
      {"empty backend_url", "a/b/m.json", {}, {}, R"({"backend_url": ""})", {}, {}, kDefault},
      {"null backend_url", "a/b/m.json", {}, {}, R"({"backend_url": null})", {}, {}, kDefault},
      {"number backend_url", "a/b/m.json", {}, {}, R"({"backend_url": 5})", {}, {}, kDefault},
      {"wrong kind after a good one",
       "a/b/m.json",
       {},
       {},
       R"({"backend_url":"https://one.example/x","BACKEND_URL":[]})",
       {},
       {},
       kDefault},
      {"invalid JSON", "a/b/m.json", {}, {}, R"({"backend_url":"https://x")", {}, {}, kDefault},
      {"trailing garbage", "a/b/m.json", {}, {}, ok1 + "x", {}, {}, kDefault},
      {"not an object", "a/b/m.json", {}, {}, R"(["https://x"])", {}, {}, kDefault},
      {"null document", "a/b/m.json", {}, {}, "null", {}, {}, kDefault},
      {"other keys ignored",
       "a/b/m.json",
       {},
       {},
       R"({"x":1,"backend_url":"https://k"})",
       {},
       {},
       "https://k"},
      {"key case ignored",
       "a/b/m.json",
       {},
       {},
       R"({"Backend_URL":"https://k"})",
       {},
       {},
       "https://k"},
      {"last duplicate wins",
       "a/b/m.json",
       {},
       {},
       R"({"backend_url":"https://1","backend_url":"https://2"})",
       {},
       {},
       "https://2"},
      {"escapes decoded",
       "a/b/m.json",
       {},
       {},
       R"({"backend_url":"https:\/\/k\u0041"})",
       {},
       {},
       "https://kA"},
      {"env wins and config still fine", "a/b/m.json", {}, "http://e", "{", {}, {}, "http://e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one directory tree, so files from the row before must go first. Removing a
    // file that is not there is no error.
    fs::remove(dir_ / "a/b/config.json");
    fs::remove(dir_ / "app/config.json");
    fs::remove(dir_ / "config.json");
    if (c.manifestDirConfig) writeText(dir_ / "a/b/config.json", *c.manifestDirConfig);
    if (c.appDirConfig) writeText(dir_ / "app/config.json", *c.appDirConfig);
    if (c.cwdConfig) writeText(dir_ / "config.json", *c.cwdConfig);
    // An empty APP is kept apart because dir_ / "" would name the temporary directory itself, and
    // the row for an empty value would then read the config.json there.
    SetEnv("APP", c.app ? std::optional<std::string>(*c.app == "" ? "" : (dir_ / *c.app).string())
                        : std::nullopt);
    SetEnv("TELLWYN_BACKEND_URL", c.env);
    std::string manifest = c.manifest;
    // Relative manifests test the current directory; the others are made absolute.
    if (!manifest.empty() && manifest.find('/') != std::string::npos) {
      manifest = (dir_ / manifest).string();
    }
    EXPECT_EQ(resolveConfig(manifest).BackendURL, c.want);
  }
}

// A config.json that exists but cannot be read counts the same as an absent one.
TEST_F(ConfigTest, UnreadableConfigFallsBack) {
  fs::create_directories(dir_ / "a/b/config.json");  // a directory cannot be read as a file
  EXPECT_EQ(resolveConfig((dir_ / "a/b/m.json").string()).BackendURL, kDefault);
}

// Whatever goes wrong, from a missing file to a value of the wrong kind, the answer is the single
// word "unknown", never an error or an empty string.
TEST_F(ConfigTest, ReadsTheAppVersion) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: no file
    std::string want;
  };
  const Case cases[] = {
      {"present", R"({"name":"x","app_version":"1.2.3"})", "1.2.3"},
      {"key case ignored", R"({"App_Version":"2"})", "2"},
      {"missing file", {}, "unknown"},
      {"not JSON", "app_version: 1", "unknown"},
      {"no app_version", R"({"version":"1"})", "unknown"},
      {"empty", R"({"app_version":""})", "unknown"},
      {"null", R"({"app_version":null})", "unknown"},
      {"number", R"({"app_version":1})", "unknown"},
      {"array document", R"([{"app_version":"1"}])", "unknown"},
  };
  const fs::path m = dir_ / "manifest.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "missing file" row would still find the manifest written by the row before
    // it.
    fs::remove(m);
    if (c.manifest) writeText(m, *c.manifest);
    EXPECT_EQ(readAppVersion(m.string()), c.want);
  }
  EXPECT_EQ(readAppVersion(""), "unknown");
  EXPECT_EQ(readAppVersion(dir_.string()), "unknown");  // a directory
}

}  // namespace
}  // namespace tellwyn::host
