/*
 * Drives MockBroker over real loopback sockets: HTTP with routes and rules, TLS, raw bytes, and
 * failures below HTTP. Each test builds its own broker, so recorded requests and connection counts
 * start from nothing. Where a test needs a request in flight, it sends it from another thread or a
 * bare socket, blocks in WaitForRequests until the broker has recorded it, and only then releases,
 * kills or completes the exchange. The fault tests use Conn beside httplib because it shows the
 * exact bytes and the errno with which a connection ended.
 */
#include "testing/mock_broker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

#include "testing/fd.hpp"
#include "testing/test_ca.hpp"

namespace tellwyn::testing {
namespace {

using namespace std::chrono_literals;

TEST(MockBroker, RecordsTheRequestAsSentAndAnswersByRoute) {
  MockBroker broker;
  broker.Route("/exact", [](const RecordedRequest&) { return MockReply{.body = "exact"}; });
  // The final "/" makes this a prefix route. Echoing r.path shows that the path stays undecoded:
  // "/tree/a%2Fb" must not come back as "/tree/a/b".
  broker.Route("/tree/", [](const RecordedRequest& r) { return MockReply{.body = r.path}; });
  broker.Route("/gone", [](const RecordedRequest&) { return Redirect("/exact", 301); });
  broker.Route("/chunks", [](const RecordedRequest&) {
    // The stream is asked for the piece at each offset until it returns an empty string: "abc" at
    // 0, "abc" at 3, nothing at 6, so the client reads "abcabc".
    return MockReply{.contentType = "text/plain", .stream = [](std::size_t off) {
                       return off < 6 ? std::string("abc") : std::string();
                     }};
  });
  // The rule answers what no route matches. Its 418 differs from the routes' 200, so a miss cannot
  // pass for a hit.
  broker.SetRule([](const RecordedRequest&) {
    return MockReply{.status = 418, .body = "fallback", .contentType = "text/plain"};
  });

  httplib::Client c("127.0.0.1", broker.Port());
  const struct {
    std::string path;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"/exact", 200, "exact"},
      {"/exact/more", 418, "fallback"},  // without a final "/" a route is one path only
      {"/tree/a%2Fb", 200, "/tree/a%2Fb"},
      {"/tree", 418, "fallback"},
      {"/chunks", 200, "abcabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Get(tc.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.wantStatus);
    EXPECT_EQ(res->body, tc.wantBody);
  }
  // httplib does not follow redirects unless told to, so the 301 itself arrives here.
  auto res = c.Get("/gone");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/exact");

  // Forgets the six requests made so far (five cases and "/gone"), so that the count of one at the
  // end covers the POST alone.
  broker.Clear();
  // The query is out of order and spells "A" as %41; a broker that parsed and rebuilt it would
  // record something else.
  res = c.Post("/tree/x?b=2&a=%41", {{"X-Mixed-Case", "v"}}, R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  auto r = broker.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/tree/x");
  EXPECT_EQ(r.query, "b=2&a=%41");
  EXPECT_EQ(r.Target(), "/tree/x?b=2&a=%41");
  EXPECT_EQ(r.body, R"({"a":1})");
  // Lookup ignores case, both through the header map and through Header().
  EXPECT_EQ(r.headers.count("x-mixed-case"), 1u);
  EXPECT_EQ(r.headers.find("X-MIXED-CASE")->second, "v");
  EXPECT_EQ(r.Header("content-type").value_or(""), "application/json");
  EXPECT_FALSE(r.Header("REMOTE_ADDR").has_value()) << "httplib's own bookkeeping";
  EXPECT_EQ(broker.Requests().size(), 1u);
}

TEST(MockBroker, CountsAcceptedAndOpenConnections) {
  MockBroker broker;
  {
    httplib::Client c("127.0.0.1", broker.Port());
    c.set_keep_alive(true);
    // If the server closed after five requests, the sixth would need a new connection and
    // Accepted() would be 2.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c.Get("/"));  // past httplib's default of five
    EXPECT_EQ(broker.Accepted(), 1u);
    EXPECT_EQ(broker.Open(), 1u);
    httplib::Client other("127.0.0.1", broker.Port());
    ASSERT_TRUE(other.Get("/"));
    EXPECT_EQ(broker.Accepted(), 2u);
  }
  // The clients are gone; the broker notices each close.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       broker.Open() != 0 && std::chrono::steady_clock::now() < end;) {
    // The broker learns of a close in its own time, so poll; the check after the loop reports a
    // connection still open at the deadline.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(broker.Open(), 0u);
  // Accepted() is a running total: closing connections lowers Open() but not this.
  EXPECT_EQ(broker.Accepted(), 2u);
}

TEST(MockBroker, HoldsAnswersUntilEnoughRequestsArrived) {
  MockBroker broker;
  broker.HoldAnswersUntil(2);
  // Needs its own thread, because this Get blocks until the second request arrives.
  auto first = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", broker.Port());
    auto res = c.Get("/first");
    return res ? res->status : -1;
  });
  // Without this wait, the timeout checked next could just mean that the first request had not
  // arrived yet.
  ASSERT_TRUE(broker.WaitForRequests(1, 30s));
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "answered before the second";
  httplib::Client c("127.0.0.1", broker.Port());
  auto res = c.Get("/second");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(broker.Accepted(), 2u);
}

TEST(MockBroker, HangsUntilReleased) {
  MockBroker broker;
  broker.SetRule([](const RecordedRequest&) { return MockReply{.hang = true}; });
  auto hung = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", broker.Port());
    auto res = c.Get("/");
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  });
  ASSERT_TRUE(broker.WaitForRequests(1, 30s));
  // Ends the hang: the waiting handler now answers 503 with the body "released".
  broker.Release();
  EXPECT_EQ(hung.get(), "503 released");
}

TEST(MockBroker, ServesTLSWithTheTestAuthority) {
  TestCA ca, other;
  ASSERT_TRUE(ca.Make()) << "openssl could not make a test authority";
  ASSERT_TRUE(other.Make());
  // Giving a certificate and key switches the broker to TLS, and URL() to https.
  MockBroker broker({.certFile = ca.CertFile(), .keyFile = ca.KeyFile()});
  EXPECT_EQ(broker.URL("/x"), "https://127.0.0.1:" + std::to_string(broker.Port()) + "/x");
  // With verification on, httplib also checks the host, so the certificate has to cover both the
  // address and the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    httplib::SSLClient c(host, broker.Port());
    c.set_ca_cert_path(ca.CAFile().c_str());
    c.enable_server_certificate_verification(true);
    auto res = c.Get("/v1/x");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->body, R"({"ok":true})");
  }
  EXPECT_EQ(broker.Last().path, "/v1/x");

  httplib::SSLClient stranger("127.0.0.1", broker.Port());
  stranger.set_ca_cert_path(other.CAFile().c_str());
  stranger.enable_server_certificate_verification(true);
  EXPECT_FALSE(stranger.Get("/v1/x")) << "a certificate from another authority was accepted";
}

TEST(MockBroker, RawModeSendsItsBytesAndRecordsWhatItRead) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    MockBroker broker({.raw = "SSH-2.0-hello\r\n", .rawReset = reset});
    EXPECT_EQ(RawExchange(broker.Port(), "GET / HTTP/1.1\r\n\r\n"), "SSH-2.0-hello\r\n");
    EXPECT_EQ(broker.Last().raw, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(broker.Accepted(), 1u);
    // Read once, without polling: the broker must have counted the connection out by the time the
    // client saw its end.
    EXPECT_EQ(broker.Open(), 0u);
  }
}

// Conn is one client connection to a broker, read until the broker ends it.
struct Conn {
  Fd fd;
  explicit Conn(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A refused connect leaves an empty Fd, so callers can test fd.Ok().
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd = Fd();
  }
  // End is what arrived until the end of the stream, and how it ended: 0 for an orderly close,
  // else the errno of the read (ECONNRESET for a reset, ETIMEDOUT when nothing ended it in time).
  std::pair<std::string, int> End(std::chrono::milliseconds within = 30s) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fd.Get(), POLLIN, 0};
      // The limit starts afresh with each round, so it bounds the silence between chunks, not the
      // whole read.
      if (::poll(&p, 1, static_cast<int>(within.count())) == 0) return {got, ETIMEDOUT};
      const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {got, errno};
      if (n == 0) return {got, 0};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Content-Length 7 is the exact size of {"a":1}. The blanks around "v" must be gone from the
// recorded header.
constexpr std::string_view kPost =
    "POST /v1/numbers?area=415 HTTP/1.1\r\nHost: b\r\nX-Mixed-Case:  v \r\n"
    "Content-Length: 7\r\n\r\n{\"a\":1}";

TEST(MockBrokerFaults, AnswersByTheRulesAndRecordsTheRequest) {
  MockBroker broker({.faults = true});
  EXPECT_EQ(broker.URL("/x"), "http://127.0.0.1:" + std::to_string(broker.Port()) + "/x");
  broker.Route("/v1/numbers", [](const RecordedRequest& r) {
    return MockReply{.status = 404, .body = r.body, .headers = {{"X-Extra", "1"}}};
  });
  Conn c(broker.Port());
  SendAll(c.fd.Get(), kPost);
  ASSERT_TRUE(broker.WaitForRequests(1, 30s));
  // Compared byte for byte, so the header order counts too: type, extra headers, then length.
  const std::string want =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Extra: 1\r\n"
      "Content-Length: 7\r\n\r\n{\"a\":1}";
  ::shutdown(c.fd.Get(), SHUT_WR);
  // The half-close above says that no further request will come; the broker then closes in an
  // orderly way, hence 0.
  EXPECT_EQ(c.End(), std::make_pair(want, 0));

  const RecordedRequest r = broker.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Target(), "/v1/numbers?area=415");
  EXPECT_EQ(r.path, "/v1/numbers");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.Header("x-mixed-case").value_or("<none>"), "v");
  EXPECT_EQ(broker.Accepted(), 1u);

  // The default rule, on a kept-alive connection as the app's client uses it.
  httplib::Client hc("127.0.0.1", broker.Port());
  hc.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto res = hc.Get("/other");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true})");
  }
  // One connection from Conn and one shared by both Gets of hc.
  EXPECT_EQ(broker.Accepted(), 2u);
}

TEST(MockBrokerFaults, FailsBelowHTTPAfterReadingTheRequest) {
  const struct {
    const char* name;
    Fault fault;
    // The end as Conn::End reports it: 0 or an errno.
    int wantEnd;
  } cases[] = {
      {"reset", Fault::kReset, ECONNRESET},
      {"close", Fault::kClose, 0},
      {"silent", Fault::kSilent, ETIMEDOUT},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MockBroker broker({.faults = true});
    broker.SetFault(tc.fault);
    Conn c(broker.Port());
    SendAll(c.fd.Get(), kPost);
    // Silence has to be waited out, so that case gets 200ms; the others end by themselves well
    // within 30s.
    EXPECT_EQ(c.End(tc.wantEnd == ETIMEDOUT ? 200ms : 30s),
              std::make_pair(std::string(), tc.wantEnd));
    EXPECT_EQ(broker.Requests().size(), 1u) << "the request was read before the fault";
  }
}

TEST(MockBrokerFaults, KillResetsHeldRequestsAndStartTakesThePortAgain) {
  MockBroker broker({.faults = true});
  // The long delay keeps the request unanswered, so that Kill() finds it held.
  broker.SetDelay(30s);
  Conn held(broker.Port());
  SendAll(held.fd.Get(), kPost);
  ASSERT_TRUE(broker.WaitForRequests(1, 30s));
  const int port = broker.Port();
  broker.Kill();
  EXPECT_EQ(held.End(), std::make_pair(std::string(), ECONNRESET));
  EXPECT_FALSE(Conn(port).fd.Ok()) << "a dead broker accepted a connection";

  ASSERT_TRUE(broker.Start());
  // Clients configured with the old address must reach the restarted broker.
  EXPECT_EQ(broker.Port(), port);
  // Lifts the 30s delay so that the next Get is answered at once.
  broker.SetDelay(0ms);
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
}

TEST(MockBrokerFaults, FaultsNeedTheOption) {
  MockBroker broker;
  // Without the option these calls throw instead of doing nothing, so a test that forgot it fails
  // at once.
  EXPECT_THROW(broker.SetFault(Fault::kReset), std::logic_error);
  EXPECT_THROW(broker.Kill(), std::logic_error);
  EXPECT_THROW(broker.Start(), std::logic_error);
}

}  // namespace
}  // namespace tellwyn::testing
