// The client over TLS: a private authority from SSL_CERT_FILE, an unknown authority refused, and
// HTTP/2 really spoken (and multiplexed on one connection) against nghttpd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "backend/client.hpp"
#include "testing/fake_signer.hpp"
#include "testing/fd.hpp"
#include "testing/mock_broker.hpp"
#include "testing/status_matchers.hpp"
#include "testing/test_ca.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::backend {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::FakeKey;
using ::tellwyn::testing::MockBroker;
using ::tellwyn::testing::MockReply;
using ::tellwyn::testing::RecordedRequest;
using ::tellwyn::testing::Redirect;
using ::tellwyn::testing::TestCA;

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Make()) << "openssl could not make a test authority";
    ASSERT_TRUE(other_.Make());
    ::setenv("SSL_CERT_FILE", ca_.CAFile().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  std::shared_ptr<const Client> Make(const std::string& base) {
    auto c = New({.BaseURL = base, .Headers = {}, .Timeout = {}, .Sign = key_.MakeSigner()});
    EXPECT_THAT(c, IsOk());
    return c.value_or(nullptr);
  }
  TestCA ca_, other_;
  FakeKey key_;
};

TEST_F(TLSTest, PrivateAuthorityUnknownAuthorityAndRecovery) {
  MockBroker good({.certFile = ca_.CertFile(), .keyFile = ca_.KeyFile()});
  MockBroker stranger({.certFile = other_.CertFile(), .keyFile = other_.KeyFile()});
  good.Route("/b/v1/ok",
             [](const RecordedRequest&) { return MockReply{.body = R"({"tls":true})"}; });
  stranger.Route("/b/v1/ok",
                 [](const RecordedRequest&) { return MockReply{.body = R"({"tls":"stranger"})"}; });
  good.Route("/b/v1/away",
             [away = stranger.URL("/b/v1/ok")](const RecordedRequest&) { return Redirect(away); });

  auto c = Make(good.URL("/b"));
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    auto r = c->Do({}, "GET", "/v1/ok", {}, {}, "");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, R"({"tls":true})");
  }
  EXPECT_EQ(good.Accepted(), 1u);

  // A redirect to a server whose certificate comes from an authority we do not trust.
  auto r = c->Do({}, "GET", "/v1/away", {}, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("backend: GET /b/v1/away: ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
  r = c->Do({}, "GET", "/v1/ok", {}, {}, "");
  ASSERT_THAT(r, IsOk());

  // A client that trusts only the other authority refuses the good server outright.
  ::setenv("SSL_CERT_FILE", other_.CAFile().c_str(), 1);
  auto wary = Make(good.URL("/b"));
  ASSERT_TRUE(wary);
  r = wary->Do({}, "GET", "/v1/ok", {}, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
}

// A broker reached over TLS that redirects to plain http: the request, which carries a body
// with 307 and 308, must not go out in the clear. The exchange fails as a transport failure.
TEST_F(TLSTest, ARedirectFromHttpsToHttpIsRefused) {
  MockBroker secure({.certFile = ca_.CertFile(), .keyFile = ca_.KeyFile()});
  MockBroker clear;
  clear.Route("/b/v1/landed", [](const RecordedRequest&) { return MockReply{.body = "{}"}; });
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    secure.Route("/b/v1/move", [to = clear.URL("/b/v1/landed"), status](const RecordedRequest&) {
      return Redirect(to, status);
    });
    auto c = Make(secure.URL("/b"));
    ASSERT_TRUE(c);
    auto r = c->Do({}, "POST", "/v1/move", {}, {}, R"({"notes":"private"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "backend: POST /b/v1/move: refused a redirect from https to http");
  }
  EXPECT_TRUE(clear.Requests().empty());

  // Staying on https is followed as before.
  secure.Route("/b/v1/stay",
               [to = secure.URL("/b/v1/ok")](const RecordedRequest&) { return Redirect(to, 307); });
  secure.Route("/b/v1/ok", [](const RecordedRequest&) { return MockReply{.body = R"({"ok":1})"}; });
  auto c = Make(secure.URL("/b"));
  ASSERT_TRUE(c);
  auto r = c->Do({}, "POST", "/v1/stay", {}, {}, R"({"notes":"private"})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"ok":1})");
}

// Nghttpd runs the HTTP/2 server as a child process with its verbose log in a file.
class Nghttpd {
 public:
  bool Start(const TestCA& ca, const std::string& docroot) {
    log_ = ca.Dir() + "/nghttpd.log";
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      pid_ = fork();
      if (pid_ == 0) {
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::string port = std::to_string(port_), dir = "--htdocs=" + docroot;
        // Line-buffered, so that the log is complete while the server still runs.
        execlp("stdbuf", "stdbuf", "-oL", "nghttpd", "-v", "--address=127.0.0.1", dir.c_str(),
               port.c_str(), ca.KeyFile().c_str(), ca.CertFile().c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid_ < 0) return false;
      if (waitListening()) return true;
      Stop();
    }
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~Nghttpd() { Stop(); }
  int port() const { return port_; }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // freePort is a port that was free a moment ago: nghttpd binds it itself, and a start that
  // finds it taken is tried again.
  static int freePort() { return testing::BindLoopback().port; }
  bool waitListening() {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;  // it exited: the port was taken or the server cannot run
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);  // polling a child process for readiness
    }
    return false;
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

TEST_F(TLSTest, HTTP2IsUsedAndMultiplexed) {
  std::string docroot = ca_.Dir() + "/htdocs";
  std::filesystem::create_directories(docroot + "/b/v1");
  std::ofstream(docroot + "/b/v1/ok") << R"({"h2":true})";
  Nghttpd server;
  if (!server.Start(ca_, docroot)) GTEST_SKIP() << "nghttpd (nghttp2-server) could not start";

  auto c = Make("https://127.0.0.1:" + std::to_string(server.port()) + "/b/");
  ASSERT_TRUE(c);
  // nghttpd speaks only HTTP/2, so an answer at all proves the protocol.
  auto r = c->Do({}, "GET", "/v1/ok", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"h2":true})");

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto a = c->Do({}, "GET", "/v1/ok", {{"n", std::to_string(i)}}, {}, "");
        if (!a || *a != R"({"h2":true})") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every stream of every thread went over one connection (nghttpd numbers its sessions; the
  // readiness probe is a session without requests).
  std::string log = server.Log();
  std::set<std::string> sessions;
  std::regex id(R"(\[id=(\d+)\] \[[ .0-9]+\] recv HEADERS frame)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), id); it != std::sregex_iterator();
       ++it) {
    sessions.insert((*it)[1]);
  }
  EXPECT_EQ(sessions.size(), 1u) << log.substr(0, 2000);
  EXPECT_EQ(std::count_if(std::sregex_iterator(log.begin(), log.end(), id), std::sregex_iterator(),
                          [](const auto&) { return true; }),
            21);
  EXPECT_NE(log.find(":path: /b/v1/ok?n=4"), std::string::npos);
}

// Answers many times the receive buffer and the stream window, several at once on the one
// connection: each must arrive whole, and none may stall behind another.
TEST_F(TLSTest, LargeAnswersArriveWholeWhileSharingTheConnection) {
  std::string docroot = ca_.Dir() + "/htdocs";
  std::filesystem::create_directories(docroot + "/b/v1");
  std::string big = R"({"items":[)";
  for (int i = 0; big.size() < (1 << 20); ++i) {
    big += (i ? ",\"" : "\"") + std::to_string(i) + std::string(97, 'a' + i % 26) + "\"";
  }
  big += "]}";
  std::ofstream(docroot + "/b/v1/big") << big;
  Nghttpd server;
  if (!server.Start(ca_, docroot)) GTEST_SKIP() << "nghttpd (nghttp2-server) could not start";
  auto c = Make("https://127.0.0.1:" + std::to_string(server.port()) + "/b/");
  ASSERT_TRUE(c);

  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto a = c->Do({}, "GET", "/v1/big", {}, {}, "");
        if (a && *a == big) ++whole;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 12);
}

}  // namespace
}  // namespace tellwyn::backend
