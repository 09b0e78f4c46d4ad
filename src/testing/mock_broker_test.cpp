#include "testing/mock_broker.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <string>

#include "testing/test_ca.hpp"

namespace tellwyn::testing {
namespace {

using namespace std::chrono_literals;

TEST(MockBroker, RecordsTheRequestAsSentAndAnswersByRoute) {
  MockBroker broker;
  broker.Route("/exact", [](const RecordedRequest&) { return MockReply{.body = "exact"}; });
  broker.Route("/tree/", [](const RecordedRequest& r) { return MockReply{.body = r.path}; });
  broker.Route("/gone", [](const RecordedRequest&) { return Redirect("/exact", 301); });
  broker.Route("/chunks", [](const RecordedRequest&) {
    return MockReply{.contentType = "text/plain", .stream = [](std::size_t off) {
                       return off < 6 ? std::string("abc") : std::string();
                     }};
  });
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
  auto res = c.Get("/gone");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/exact");

  broker.Clear();
  res = c.Post("/tree/x?b=2&a=%41", {{"X-Mixed-Case", "v"}}, R"({"a":1})", "application/json");
  ASSERT_TRUE(res);
  auto r = broker.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/tree/x");
  EXPECT_EQ(r.query, "b=2&a=%41");
  EXPECT_EQ(r.Target(), "/tree/x?b=2&a=%41");
  EXPECT_EQ(r.body, R"({"a":1})");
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
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(broker.Open(), 0u);
  EXPECT_EQ(broker.Accepted(), 2u);
}

TEST(MockBroker, HoldsAnswersUntilEnoughRequestsArrived) {
  MockBroker broker;
  broker.HoldAnswersUntil(2);
  auto first = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", broker.Port());
    auto res = c.Get("/first");
    return res ? res->status : -1;
  });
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
  broker.Release();
  EXPECT_EQ(hung.get(), "503 released");
}

TEST(MockBroker, ServesTLSWithTheTestAuthority) {
  TestCA ca, other;
  ASSERT_TRUE(ca.Make()) << "openssl could not make a test authority";
  ASSERT_TRUE(other.Make());
  MockBroker broker({.certFile = ca.CertFile(), .keyFile = ca.KeyFile()});
  EXPECT_EQ(broker.URL("/x"), "https://127.0.0.1:" + std::to_string(broker.Port()) + "/x");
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
    EXPECT_EQ(broker.Open(), 0u);
  }
}

}  // namespace
}  // namespace tellwyn::testing
