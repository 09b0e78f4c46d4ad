// The app as a process: command line, fatal start-up lines and exit statuses, the socket server,
// and stopping by signal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "json/json.hpp"
#include "testing/frame.hpp"
#include "testing/process.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_client.hpp"

namespace tellwyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

std::string Listing(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -addr string\n"
         "    \tdaemon address (unused by this app)\n"
         "  -cap-state string\n"
         "    \tspend-cap state path (unused by this app)\n"
         "  -db string\n"
         "    \tper-app sqlite path (unused: this app is stateless)\n"
         "  -identity string\n"
         "    \tper-app ed25519 identity path (used to sign managed-broker requests)\n"
         "  -manifest string\n"
         "    \tpath to the pinned manifest.json (its dir is the app root)\n"
         "  -socket string\n"
         "    \tunix socket path to listen on (provided by the karvo daemon)\n";
}

// OneLogLine checks that err is exactly one log line carrying msg.
void ExpectOneLogLine(const std::string& err, const std::string& msg) {
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(kStamp + "(.*)\n"))) << err;
  EXPECT_EQ(m[1].str(), msg);
}

// Each test gets its own directory holding the socket, the identity and HOME.
class HostTest : public ::testing::Test {
 protected:
  std::string Socket() const { return dir_.Path("s.sock"); }
  std::string Identity() const { return dir_.Path("id.json"); }
  std::map<std::string, std::string> Env() const { return HermeticEnv(dir_.Path("home")); }

  std::unique_ptr<Process> Run(std::vector<std::string> args,
                               std::optional<std::map<std::string, std::string>> env = {}) {
    auto p = Process::Spawn({.args = std::move(args), .env = env ? *env : Env()});
    EXPECT_THAT(p, IsOk());
    return p ? std::move(*p) : nullptr;
  }

  ExitStatus Finish(Process& p) {
    auto st = p.WaitExit(kWait);
    EXPECT_TRUE(st.has_value()) << "still running; stderr: " << p.Stderr();
    return st.value_or(ExitStatus{});
  }

  // Serving starts the app on Socket() and waits for its "listening on" line.
  std::unique_ptr<Process> Serving(std::vector<std::string> extra = {},
                                   std::optional<std::map<std::string, std::string>> env = {}) {
    std::vector<std::string> args{"-socket", Socket(), "-identity", Identity()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = Run(std::move(args), std::move(env));
    if (p && !p->WaitForStderr("tellwyn-app: listening on " + Socket() + "\n", kWait)) {
      ADD_FAILURE() << "not listening; stderr: " << p->Stderr();
    }
    return p;
  }

  std::unique_ptr<UnixClient> Dial() {
    auto c = UnixClient::Connect(Socket());
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : nullptr;
  }

  // Stop sends SIGTERM and expects a clean exit with the socket file gone.
  void Stop(Process& p) {
    ASSERT_TRUE(p.Signal(SIGTERM));
    auto st = Finish(p);
    EXPECT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, 0) << p.Stderr();
    EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
  }

  TempDir dir_;
};

TEST_F(HostTest, WithoutASocketPathNothingStarts) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-socket="},
      {"--socket", ""},
      {"-identity", "ID"},
      {"-socket=", "-identity", "ID", "-manifest", "/nonexistent/m.json"},
  };
  for (auto args : cases) {
    for (auto& a : args) {
      if (a == "ID") a = Identity();
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    auto p = Run(args);
    auto st = Finish(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    ExpectOneLogLine(p->Stderr(),
                     "tellwyn-app: --socket is required (the karvo daemon supplies it)");
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_FALSE(fs::exists(Identity()));
    EXPECT_TRUE(fs::is_empty(dir_.Path("home")));
  }
}

TEST_F(HostTest, BadCommandLineExitsTwoWithComplaintAndListing) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-sockt", "/x"}, "flag provided but not defined: -sockt"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"---socket=/x"}, "bad flag syntax: ---socket=/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    auto p = Process::Spawn({.argv0 = "tellwyn-app", .args = c.args, .env = Env()});
    ASSERT_TRUE(p.has_value());
    auto st = Finish(**p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ((*p)->Stderr(), c.complaint + "\n" + Listing("tellwyn-app"));
    EXPECT_FALSE(fs::exists(Identity()));
  }
}

TEST_F(HostTest, HelpPrintsTheListingAndExitsZero) {
  for (const char* opt : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(opt);
    auto p = Run({opt, "-socket", Socket()});
    auto st = Finish(*p);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(p->Stderr(), Listing(AppBinary()));
    EXPECT_FALSE(fs::exists(Socket()));
  }
}

TEST_F(HostTest, SocketWithoutIdentityFailsAtTheSigner) {
  auto p = Run({"-socket", Socket()});
  auto st = Finish(*p);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  ExpectOneLogLine(p->Stderr(),
                   "tellwyn-app: managed adapter: --identity is required (the daemon supplies it)");
  EXPECT_FALSE(fs::exists(Socket()));
}

// An identity that others can read still works (hosts may have made it so), with one warning.
TEST_F(HostTest, AnIdentityOthersCanReadIsUsedWithOneWarning) {
  // 32 zero bytes: a seed.
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ofstream(Identity(), std::ios::trunc) << "{\"private_key\": \"" << key << "\"}\n";
    ASSERT_EQ(::chmod(Identity().c_str(), c.mode), 0);
    auto p = Serving();
    ASSERT_TRUE(p);
    Stop(*p);
    const std::string err = p->Stderr();
    const std::string warning = "tellwyn-app: identity " + Identity() +
                                " is readable by group or others (mode " +
                                fmt::format("{:04o}", c.mode) +
                                "): anyone who can read it can act as this app; chmod 600 it\n";
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
    EXPECT_EQ(err.find(key), std::string::npos);
  }
}

// The key must not reach a core file, swap or another process of the same user: the app is not
// dumpable, which /proc shows by giving its entries to root although it runs as someone else.
TEST_F(HostTest, TheAppIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
  const std::string home = dir_.Path("nobody");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  const std::string socket = home + "/s";
  auto p = Process::Spawn({.binary = "/usr/bin/setpriv",
                           .args = {"--reuid=65534", "--regid=65534", "--clear-groups", AppBinary(),
                                    "-socket", socket, "-identity", home + "/id"},
                           .env = HermeticEnv(home)});
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE((*p)->WaitForStderr("listening on", kWait)) << (*p)->Stderr();
  const std::string proc = "/proc/" + std::to_string((*p)->pid());
  std::ifstream status(proc + "/status");
  std::string line, uid, locked;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) uid = line;
    if (line.starts_with("VmLck:")) locked = line;
  }
  EXPECT_EQ(uid.substr(0, 10), "Uid:\t65534") << uid;
  // The key's pages are locked in memory, so they are never written to swap either. The
  // sanitizers turn mlock into nothing, so a sanitized app has nothing locked to show.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_NE(locked.find_first_of("123456789"), std::string::npos) << locked;
#endif
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/fd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  (*p)->Signal(SIGTERM);
  (*p)->WaitExit(kWait);
}

TEST_F(HostTest, UnusableBaseURLFailsAtTheClient) {
  // config.json beside the manifest is consulted when the environment leaves the URL open.
  dir_.WriteFile("app/manifest.json", R"({"app_version":"1.0"})");
  dir_.WriteFile("app/config.json", R"({"backend_url":"/"})");
  auto env = Env();
  env.erase("TELLWYN_BACKEND_URL");
  env["APP"] = dir_.path();  // ignored: a manifest is given
  auto p = Run(
      {"-socket", Socket(), "-identity", Identity(), "-manifest", dir_.Path("app/manifest.json")},
      env);
  auto st = Finish(*p);
  EXPECT_EQ(st.code, 1);
  ExpectOneLogLine(p->Stderr(), "tellwyn-app: backend config: backend: BaseURL is required");
  EXPECT_TRUE(fs::exists(Identity()));  // the signer ran first and created it
  EXPECT_FALSE(fs::exists(Socket()));

  // A non-empty TELLWYN_BACKEND_URL overrides the file.
  env["TELLWYN_BACKEND_URL"] = "http://127.0.0.1:1";
  auto ok = Serving({"-manifest", dir_.Path("app/manifest.json")}, env);
  Stop(*ok);
}

TEST_F(HostTest, HandsTheManifestVersionAndResolvedBaseURLOnToHelp) {
  // Neither a missing nor a broken manifest stops start-up; config.json is looked for beside the
  // manifest even when the manifest itself is missing.
  const std::string def = "default";
  struct Case {
    std::string name;
    std::string manifest;  // -manifest value; "" for none
    std::string cwd;       // working directory, relative to the test directory; "" for it
    std::optional<std::string> app;
    std::optional<std::string> env;
    std::string wantVersion;
    std::string wantBackend;  // def: the built-in https endpoint
  };
  dir_.WriteFile("a/manifest.json", R"({"name":"x","app_version":"2.5.0"})");
  dir_.WriteFile("a/config.json", R"({"backend_url":"http://127.0.0.1:1/a"})");
  dir_.WriteFile("b/config.json", R"({"backend_url":"http://127.0.0.1:1/b"})");
  dir_.WriteFile("c/manifest.json", R"({"app_version":7})");
  dir_.WriteFile("d/manifest.json", "not json");
  const Case cases[] = {
      {"manifest with config beside it",
       dir_.Path("a/manifest.json"),
       "",
       dir_.Path("b"),
       {},
       "2.5.0",
       "http://127.0.0.1:1/a"},
      {"missing manifest still locates config",
       dir_.Path("a/missing.json"),
       "",
       {},
       {},
       "unknown",
       "http://127.0.0.1:1/a"},
      {"APP without manifest", "", "", dir_.Path("b"), {}, "unknown", "http://127.0.0.1:1/b"},
      {"number as version", dir_.Path("c/manifest.json"), "", {}, {}, "unknown", def},
      {"manifest not JSON", dir_.Path("d/manifest.json"), "", dir_.Path("b"), {}, "unknown", def},
      {"manifest without directory part",
       "manifest.json",
       "a",
       {},
       {},
       "2.5.0",
       "http://127.0.0.1:1/a"},
      {"environment wins",
       dir_.Path("a/manifest.json"),
       "",
       {},
       "http://127.0.0.1:1/env",
       "2.5.0",
       "http://127.0.0.1:1/env"},
      {"empty environment counts as unset", "", "", dir_.Path("b"), "", "unknown",
       "http://127.0.0.1:1/b"},
      {"nothing given", "", "", {}, {}, "unknown", def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = Env();
    env.erase("TELLWYN_BACKEND_URL");
    if (c.env) env["TELLWYN_BACKEND_URL"] = *c.env;
    if (c.app) env["APP"] = *c.app;
    std::vector<std::string> args{"-socket", Socket(), "-identity", Identity()};
    if (!c.manifest.empty()) args.insert(args.end(), {"-manifest", c.manifest});
    auto p = Process::Spawn(
        {.args = args, .env = env, .cwd = c.cwd.empty() ? dir_.path() : dir_.Path(c.cwd)});
    ASSERT_THAT(p, IsOk());
    ASSERT_TRUE((*p)->WaitForStderr("tellwyn-app: listening on ", kWait)) << (*p)->Stderr();
    auto conn = Dial();
    ASSERT_TRUE(conn->SendFrame(R"({"type":"req","req_id":"h","method":"tellwyn.help"})"));
    auto reply = conn->ReadFrame(kWait);
    ASSERT_THAT(reply, IsOk());
    auto envelope = json::ObjectMap(*reply);
    ASSERT_TRUE(envelope.has_value()) << *reply;
    // The members are views into the payload, so the payload must outlive them.
    const std::string payload((*envelope)["payload"]);
    auto doc = json::ObjectMap(payload);
    ASSERT_TRUE(doc.has_value()) << *reply;
    auto version = json::DecodeText((*doc)["version"], "version");
    auto backend = json::DecodeText((*doc)["backend"], "backend");
    ASSERT_TRUE(version.has_value() && backend.has_value()) << *reply;
    EXPECT_EQ(*version, c.wantVersion);
    if (c.wantBackend == def) {
      EXPECT_TRUE(std::regex_match(*backend, std::regex(R"(https://[^/]+/io\.karvo\.tellwyn)")))
          << *backend;
    } else {
      EXPECT_EQ(*backend, c.wantBackend);
    }
    Stop(**p);
  }
}

TEST_F(HostTest, ListenFailureIsFatalAndLeavesNothing) {
  const std::string path = dir_.Path("missing/s.sock");
  auto p = Run({"-socket", path, "-identity", Identity()});
  auto st = Finish(*p);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::smatch m;
  const std::string err = p->Stderr();
  ASSERT_TRUE(std::regex_match(err, m, std::regex(kStamp + "(.*)\n"))) << err;
  EXPECT_EQ(m[1].str().rfind("tellwyn-app: serve: listen " + path + ": ", 0), 0u) << m[1];
  EXPECT_FALSE(fs::exists(dir_.Path("missing")));
}

TEST_F(HostTest, StaleSocketFileIsReplaced) {
  // A socket file left by a killed run: bound, never unlinked.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, Socket().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(Socket()));

  auto p = Serving();
  auto c = Dial();
  ASSERT_TRUE(c->SendFrame(R"({"type":"req","req_id":"1","method":"x"})"));
  EXPECT_TRUE(c->ReadFrame(kWait).has_value());
  Stop(*p);
}

TEST_F(HostTest, AnswersAnUnknownMethodWithTheExactErrFrame) {
  // The ignored options change nothing.
  auto p = Serving({"-addr", "127.0.0.1:9", "-db", "/nonexistent/db", "-cap-state", "x"});
  auto c = Dial();
  const std::string req = R"({"type":"req","req_id":"1","method":"x"})";
  ASSERT_EQ(req.size(), 40u);
  ASSERT_TRUE(c->Send(std::string("\x00\x00\x00\x28", 4) + req));
  auto got = c->ReadExactly(61, kWait);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, std::string("\x00\x00\x00\x39", 4) +
                      R"({"type":"err","req_id":"1","error":"method not found: x"})");
  EXPECT_TRUE(c->NothingWithin(50ms));
  // Counted before the stop: a connection that is between its answer and its next read when the
  // signal comes may log "context canceled", which is allowed.
  EXPECT_EQ(p->StderrLines().size(), 1u) << p->Stderr();
  Stop(*p);
}

TEST_F(HostTest, AMalformedFrameEndsOnlyItsOwnConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string inLog;
  };
  const Case cases[] = {
      {"zero length", std::string(4, '\0'), "ipc: zero-length frame"},
      {"too large", std::string("\x00\x10\x00\x01", 4), "ipc: frame exceeds max size"},
      {"not an envelope", Frame("[1]"), "ipc: unmarshal envelope: "},
      {"closed inside a header", std::string("\x00\x00", 2), "unexpected EOF"},
  };
  auto p = Serving();
  auto other = Dial();
  int lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Dial();
    ASSERT_TRUE(bad->Send(c.bytes));
    if (c.bytes.size() < 4) bad->ShutdownWrite();
    EXPECT_TRUE(bad->WaitClosed(kWait));
    ++lines;
    ASSERT_TRUE(p->WaitForStderr("tellwyn-app: conn closed with error: ", kWait, lines));
    const std::string last = p->StderrLines().back();
    EXPECT_TRUE(std::regex_match(last, std::regex(kStamp + "tellwyn-app: conn closed with error: "
                                                           "ipc serve: read: .*")))
        << last;
    EXPECT_NE(last.find(c.inLog), std::string::npos) << last;

    // The listener and the other connection go on.
    ASSERT_TRUE(other->SendFrame(R"({"type":"req","req_id":"k","method":"x"})"));
    auto answer = other->ReadFrame(kWait);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, R"({"type":"err","req_id":"k","error":"method not found: x"})");
  }
  // Counted before the stop, which may add an allowed "context canceled" line for `other`.
  EXPECT_EQ(p->StderrLines().size(), 1u + std::size(cases)) << p->Stderr();
  Stop(*p);
}

TEST_F(HostTest, ClosingBetweenFramesLogsNothing) {
  // Each client ends its side and waits for the server to close the connection, which it does
  // only after it would have logged; so the log is complete when WaitClosed returns.
  auto p = Serving();
  struct Case {
    std::string name;
    bool request;
    std::string extra;
  };
  const Case cases[] = {
      {"after an answered request", true, ""},
      {"without a byte", false, ""},
      {"after a whole header", false, std::string("\x00\x00\x00\x05", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    if (c.request) {
      ASSERT_TRUE(conn->SendFrame(R"({"type":"req","req_id":"1","method":"x"})"));
      ASSERT_TRUE(conn->ReadFrame(kWait).has_value());
    }
    ASSERT_TRUE(conn->Send(c.extra));
    conn->ShutdownWrite();
    EXPECT_TRUE(conn->WaitClosed(kWait));
    EXPECT_EQ(p->StderrLines().size(), 1u) << p->Stderr();
  }
  // No connection is left, so the stop cannot log anything either.
  Stop(*p);
  EXPECT_EQ(p->StderrLines().size(), 1u) << p->Stderr();
}

TEST_F(HostTest, SignalStopsServingWithIdleClientsConnected) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto p = Serving();
    auto idle = Dial();
    auto midFrame = Dial();
    ASSERT_TRUE(midFrame->Send(std::string("\x00\x00\x00\x30{\"type\"", 11)));
    auto used = Dial();
    ASSERT_TRUE(used->SendFrame(R"({"type":"req","req_id":"1","method":"x"})"));
    ASSERT_TRUE(used->ReadFrame(kWait).has_value());

    ASSERT_TRUE(p->Signal(sig));
    // A second signal during the stop must not end the process by itself.
    p->Signal(sig);
    auto st = Finish(*p);
    EXPECT_TRUE(st.exited) << "killed by signal " << st.signal;
    EXPECT_EQ(st.code, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Socket())));
    // A connection thread that had not yet come back to its read when the signal came ends
    // with the cancelled context and says so; nothing else may appear.
    auto lines = p->StderrLines();
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(
          lines[i], std::regex(kStamp + "tellwyn-app: conn closed with error: context canceled")))
          << lines[i];
    }
    EXPECT_TRUE(idle->WaitClosed(kWait));
  }
}

TEST_F(HostTest, ConnectionsAreServedInParallel) {
  auto p = Serving();
  const std::string req = R"({"type":"req","req_id":"a","method":"x"})";
  auto blocked = Dial();
  // Header and half the body: that connection's reader waits for the rest.
  ASSERT_TRUE(blocked->Send(Frame(req).substr(0, 4 + req.size() / 2)));
  auto other = Dial();
  ASSERT_TRUE(other->SendFrame(R"({"type":"req","req_id":"b","method":"x"})"));
  auto answer = other->ReadFrame(kWait);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, R"({"type":"err","req_id":"b","error":"method not found: x"})");

  ASSERT_TRUE(blocked->Send(Frame(req).substr(4 + req.size() / 2)));
  auto late = blocked->ReadFrame(kWait);
  ASSERT_THAT(late, IsOk());
  EXPECT_EQ(*late, R"({"type":"err","req_id":"a","error":"method not found: x"})");
  Stop(*p);
}

}  // namespace
}  // namespace tellwyn::testing
