#include "backend/client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/client_internal.hpp"
#include "backend/engine.hpp"
#include "base/text.hpp"
#include "json/json.hpp"
#include "loop/loop.hpp"
#include "testing/fake_signer.hpp"
#include "testing/fd.hpp"
#include "testing/mock_broker.hpp"
#include "testing/status_matchers.hpp"
#include "url/url.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::backend {
namespace {

using namespace std::chrono_literals;
using ::tellwyn::testing::FakeKey;
using ::tellwyn::testing::MockBroker;
using ::tellwyn::testing::MockReply;
using ::tellwyn::testing::RecordedRequest;
using ::tellwyn::testing::Redirect;

constexpr const char* kBasePath = "/io.karvo.tellwyn";

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// lastSegment is what follows the last "/" of a path: the number or name a route reads.
std::string lastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A broker whose routes cover the client's answer rules; each test adds what it needs. A path no
// route takes is not found, so that a request that went astray cannot pass for an answer.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.Route("/io.karvo.tellwyn/v1/echo/",
                  [](const RecordedRequest&) { return MockReply{.body = R"({"ok":true})"}; });
    broker_.SetRule([](const RecordedRequest&) {
      return MockReply{.status = 404, .body = "404 Not Found", .contentType = "text/plain"};
    });
  }
  std::shared_ptr<const Client> Make(Config cfg = {}) {
    if (cfg.BaseURL.empty()) cfg.BaseURL = broker_.URL(kBasePath) + "/";
    if (!cfg.Sign) cfg.Sign = key_.MakeSigner();
    auto c = New(std::move(cfg));
    EXPECT_THAT(c, IsOk());
    return c.value_or(nullptr);
  }
  // Get sends GET to path and checks that the client still works afterwards.
  void ExpectUsable(const Client& c) {
    auto r = c.Do({}, "GET", "/v1/echo/again", {}, {}, "");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, R"({"ok":true})");
  }

  MockBroker broker_;
  FakeKey key_;
};

TEST_F(ClientTest, RequestShapeAndSignature) {
  struct Case {
    std::string name, method, path;
    std::map<std::string, std::string> query;
    std::string body;
    std::string wantTarget, wantSignedPath, wantBody;
    bool wantContentType;
  } cases[] = {
      {"query sorted, empty left out",
       "GET",
       "/v1/echo/a1",
       {{"limit", "10"}, {"after", "a b"}, {"search", ""}},
       "",
       "/io.karvo.tellwyn/v1/echo/a1?after=a+b&limit=10",
       "/io.karvo.tellwyn/v1/echo/a1",
       "",
       false},
      {"all values empty: no ?",
       "GET",
       "/v1/echo/a1",
       {{"a", ""}},
       "",
       "/io.karvo.tellwyn/v1/echo/a1",
       "/io.karvo.tellwyn/v1/echo/a1",
       "",
       false},
      {"escaped slash kept on the wire, decoded when signed",
       "DELETE",
       "/v1/echo/a%2Fb",
       {},
       "",
       "/io.karvo.tellwyn/v1/echo/a%2Fb",
       "/io.karvo.tellwyn/v1/echo/a/b",
       "",
       false},
      {"HEAD asks for no body, and the next request on the handle does",
       "HEAD",
       "/v1/echo/h",
       {},
       "",
       "/io.karvo.tellwyn/v1/echo/h",
       "/io.karvo.tellwyn/v1/echo/h",
       "",
       false},
      {"dot segments are not removed",
       "GET",
       "/v1/echo/../echo/./x",
       {},
       "",
       "/io.karvo.tellwyn/v1/echo/../echo/./x",
       "/io.karvo.tellwyn/v1/echo/../echo/./x",
       "",
       false},
      {"white space only: no body",
       "POST",
       "/v1/echo/p",
       {},
       "  \n \n\t",
       "/io.karvo.tellwyn/v1/echo/p",
       "/io.karvo.tellwyn/v1/echo/p",
       "",
       false},
      {"{} is sent",
       "POST",
       "/v1/echo/p",
       {},
       "{}",
       "/io.karvo.tellwyn/v1/echo/p",
       "/io.karvo.tellwyn/v1/echo/p",
       "{}",
       true},
      {"body sent untrimmed",
       "PATCH",
       "/v1/echo/p",
       {},
       " {\"a\": 1}\n",
       "/io.karvo.tellwyn/v1/echo/p",
       "/io.karvo.tellwyn/v1/echo/p",
       " {\"a\": 1}\n",
       true},
      {"PUT",
       "PUT",
       "/v1/echo/p",
       {{"x", "1"}},
       "{\"b\":[]}",
       "/io.karvo.tellwyn/v1/echo/p?x=1",
       "/io.karvo.tellwyn/v1/echo/p",
       "{\"b\":[]}",
       true},
  };
  auto c = Make();
  ASSERT_TRUE(c);
  // One client sends the cases in order and then in reverse: the transport reuses its transfer
  // handles, and no method, body or header may carry over from one request to the next.
  std::vector<const Case*> order;
  for (const auto& tc : cases) order.push_back(&tc);
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) order.push_back(&*it);
  for (const Case* p : order) {
    const Case& tc = *p;
    SCOPED_TRACE(tc.name);
    auto r = c->Do({}, tc.method, tc.path, tc.query, {}, tc.body);
    ASSERT_THAT(r, IsOk());
    auto seen = broker_.Last();
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.Target(), tc.wantTarget);
    EXPECT_EQ(seen.body, tc.wantBody);
    auto header = [&](const char* name) {
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(header("Content-Type"), tc.wantContentType ? "application/json" : "<none>");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("User-Agent"), "<none>");
    EXPECT_EQ(header("Expect"), "<none>");
    EXPECT_EQ(header("X-Karvo-Timestamp"), "1700000000");
    EXPECT_EQ(header("X-Karvo-Caller"), testing::Hex(key_.pk, sizeof key_.pk));
    if (tc.method == "POST" || tc.method == "PUT" || tc.method == "PATCH") {
      EXPECT_EQ(header("Content-Length"), std::to_string(tc.wantBody.size()));
    } else {
      EXPECT_EQ(header("Content-Length"), "<none>");
    }
    // The broker's view: the signature covers the decoded path without the query and the body.
    auto signedPath = url::PathUnescape(seen.path);
    ASSERT_THAT(signedPath, testing::IsOkAndHolds(tc.wantSignedPath));
    EXPECT_TRUE(key_.Verify(header("X-Karvo-Signature"), seen.method, *signedPath, seen.body));
  }
}

TEST_F(ClientTest, HeaderPrecedence) {
  auto c = Make({.BaseURL = "",
                 .Headers = {{"x-karvo-caller", "from-client"}, {"x-client", "c"}, {"x-off", ""}},
                 .Timeout = {},
                 .Sign = {}});
  ASSERT_TRUE(c);
  auto r = c->Do(
      {}, "POST", "/v1/echo/h", {},
      {{"accept", "text/html"}, {"x-empty", ""}, {"x-trace", "t1"}, {"content-type", "text/plain"}},
      "{}");
  ASSERT_THAT(r, IsOk());
  auto h = broker_.Last().headers;
  EXPECT_EQ(h.find("Accept")->second, "application/json");
  EXPECT_EQ(h.count("Accept"), 1u);
  EXPECT_EQ(h.find("Content-Type")->second, "text/plain");  // a caller header comes after
  EXPECT_EQ(h.count("X-Empty"), 0u);
  EXPECT_EQ(h.count("X-Off"), 0u);
  EXPECT_EQ(h.find("X-Trace")->second, "t1");
  EXPECT_EQ(h.find("X-Karvo-Caller")->second, "from-client");
  EXPECT_EQ(h.find("X-Client")->second, "c");
}

TEST_F(ClientTest, SignerEmptyValueAndBadHeaders) {
  auto c = Make({.BaseURL = "",
                 .Headers = {},
                 .Timeout = {},
                 .Sign = [](std::string_view, std::string_view, std::string_view) {
                   return std::map<std::string, std::string>{{"x-karvo-signature", ""}};
                 }});
  ASSERT_TRUE(c);
  {
    MockBroker raw({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                    .rawReset = false});
    auto rc = Make({.BaseURL = raw.URL(), .Headers = {}, .Timeout = {}, .Sign = c->sign});
    ASSERT_TRUE(rc);
    // A value of only blanks is not empty: the header is sent, as the empty signature is.
    auto r = rc->Do({}, "GET", "/v1/e", {}, {{"x-blank", " \t "}}, "");
    ASSERT_THAT(r, IsOk());
    const std::string wire = raw.Last().raw;
    EXPECT_NE(wire.find("\r\nX-Karvo-Signature:"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nX-Blank:"), std::string::npos) << wire;
  }

  auto r = c->Do({}, "GET", "/v1/echo/e", {}, {{"x-bad", "a\r\nInjected: 1"}}, "");
  ASSERT_THAT(
      r, HasErrorText(
             "backend: GET /io.karvo.tellwyn/v1/echo/e: net/http: invalid header field value for "
             "\"X-Bad\""));
  r = c->Do({}, "GET", "/v1/echo/e", {}, {{"bad name", "v"}}, "");
  ASSERT_THAT(
      r,
      HasErrorText("backend: GET /io.karvo.tellwyn/v1/echo/e: net/http: invalid header field name "
                   "\"bad name\""));
  r = c->Do({}, "GE T", "/v1/echo/e", {}, {}, "");
  ASSERT_THAT(r, HasErrorText("net/http: invalid method \"GE T\""));
  r = c->Do({}, "GET", "/v1/echo/%zz", {}, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("parse \"http://127.0.0.1:", 0), 0u) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with("invalid URL escape \"%zz\"")) << r.error().text;
  ExpectUsable(*c);
}

TEST_F(ClientTest, AnswerRules) {
  auto answer = [&](const std::string& name, int status, std::string body, std::string type) {
    // No type, no body: a bare status.
    broker_.Route("/io.karvo.tellwyn/v1/" + name, [=](const RecordedRequest&) {
      return MockReply{.status = status, .body = type.empty() ? "" : body, .contentType = type};
    });
  };
  answer("no-content", 204, "", "");
  answer("null", 200, "null", "application/json");
  answer("ok-text", 200, "OK", "text/plain");
  answer("html", 200, "<p>a & b</p>", "text/html");
  answer("blank", 200, " \r\n\t", "application/json");
  answer("padded", 201, " {\"a\": 1}\n", "application/json");
  answer("markup", 200, "{\"h\": \"<b>\\u0041&\"}", "application/json");
  answer("bad-utf8", 200, "x\xffy", "application/octet-stream");
  answer("agents/x", 404, "not found\n", "text/plain");
  answer("boom", 500, "", "");
  answer("teapot", 418, "  {\"error\":\"short and stout\"} ", "application/json");
  auto c = Make();
  ASSERT_TRUE(c);

  struct Case {
    std::string path, want, wantErr;
  } cases[] = {
      {"/v1/no-content", "{}", ""},
      {"/v1/null", "null", ""},
      {"/v1/ok-text", R"({"content_type":"text/plain","content":"OK"})", ""},
      {"/v1/html",
       R"({"content_type":"text/html","content":"\u003cp\u003ea \u0026 b\u003c/p\u003e"})", ""},
      {"/v1/blank", "{}", ""},
      // JSON comes back compact and escaped as the envelope writer leaves it, escapes kept.
      {"/v1/padded", R"({"a":1})", ""},
      {"/v1/markup", R"({"h":"\u003cb\u003e\u0041\u0026"})", ""},
      {"/v1/bad-utf8", R"({"content_type":"application/octet-stream","content":"x\ufffdy"})", ""},
      {"/v1/agents/x", "", "backend: GET /io.karvo.tellwyn/v1/agents/x -> 404: not found"},
      {"/v1/boom", "", "backend: GET /io.karvo.tellwyn/v1/boom -> 500: "},
      {"/v1/teapot", "",
       R"(backend: GET /io.karvo.tellwyn/v1/teapot -> 418: {"error":"short and stout"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c->Do({}, "GET", tc.path, {}, {}, "");
    if (tc.wantErr.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(*r, tc.want);
    } else {
      EXPECT_THAT(r, HasErrorText(tc.wantErr));
    }
  }
}

TEST_F(ClientTest, GzipAnswerIsDecoded) {
  std::string json = R"({"messages":[)";
  for (int i = 0; i < 1000; ++i) json += R"({"id":"m)" + std::to_string(i) + R"("},)";
  json += "{}]}";
  broker_.Route("/io.karvo.tellwyn/v1/gz", [&](const RecordedRequest& r) {
    EXPECT_EQ(r.Header("Accept-Encoding").value_or(""), "gzip");
    return MockReply{.body = gzip(json),
                     .contentType = "application/vnd.tellwyn-test",  // a type httplib leaves alone
                     .headers = {{"Content-Encoding", "gzip"}}};
  });
  auto c = Make();
  ASSERT_TRUE(c);
  auto r = c->Do({}, "GET", "/v1/gz", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, json);
}

TEST_F(ClientTest, AnswerIsCutAt32MiB) {
  // Valid JSON that runs past the cap: once cut it is no JSON and comes back wrapped.
  std::string big = "[";
  while (big.size() < kMaxBody + (1 << 20)) big += "12345678,";
  big += "0]";
  broker_.Route("/io.karvo.tellwyn/v1/big", [&](const RecordedRequest&) {
    return MockReply{.body = big, .contentType = "application/vnd.tellwyn-test"};
  });
  auto c = Make();
  ASSERT_TRUE(c);
  auto r = c->Do({}, "GET", "/v1/big", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  std::string head = R"({"content_type":"application/vnd.tellwyn-test","content":")";
  ASSERT_EQ(r->size(), head.size() + kMaxBody + 2);
  EXPECT_EQ(r->substr(0, head.size()), head);
  EXPECT_EQ(r->substr(head.size(), kMaxBody), big.substr(0, kMaxBody));
  EXPECT_EQ(r->substr(r->size() - 2), "\"}");
  ExpectUsable(*c);
}

TEST_F(ClientTest, AnswersTooLargeForAFrameKeepTheirText) {
  // Answers far over a frame's 1 MiB, with every kind of byte the wrapper escapes or keeps at
  // every offset (the cycle's length is odd), sent with a length and chunked: the result of each
  // is exactly what the small-answer rules give.
  const std::string cycle = "a\xc3\xa9<\xe2\x80\xa8\"\x01\xff\xf0\x9f\x98\x80\\\n";
  std::string text = "\xe2\x80\x83 \t";  // leading Unicode and ASCII white space
  while (text.size() < (3 << 20)) text += cycle;
  text += " \n\xc2\xa0";
  std::string json = "[";
  while (json.size() < (3 << 20)) json += R"("a\u00e9 <\"x\"> \u2028",  1.50 ,)";
  json += "0]\n";
  auto route = [&](const std::string& name, int status, const std::string& body, bool chunked) {
    broker_.Route("/io.karvo.tellwyn/v1/" + name, [=](const RecordedRequest&) {
      if (!chunked)
        return MockReply{.status = status, .body = body, .contentType = "text/x-tellwyn"};
      return MockReply{.status = status,
                       .contentType = "text/x-tellwyn",
                       .stream = [body](std::size_t off) { return body.substr(off, 100001); }};
    });
  };
  // JSON comes back compacted, as a small answer does.
  const std::string compactJSON = json::Compact(json).value();
  std::string wrapped = R"({"content_type":"text/x-tellwyn","content":)";
  json::AppendString(wrapped, text);
  wrapped += "}";
  const struct {
    std::string name;
    int status;
    const std::string& body;
    std::string want, wantErr;  // wantErr follows "backend: GET <path> -> <status>: "
  } cases[] = {
      {"json", 200, json, compactJSON, ""},
      {"text", 201, text, wrapped, ""},
      {"fail", 500, text, "", std::string(base::TrimSpace(text))},
  };
  for (const auto& tc : cases) {
    for (bool chunked : {false, true}) {
      route(tc.name + (chunked ? "-chunked" : ""), tc.status, tc.body, chunked);
    }
  }
  auto c = Make();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    for (bool chunked : {false, true}) {
      std::string name = tc.name + (chunked ? "-chunked" : "");
      SCOPED_TRACE(name);
      auto r = c->Do({}, "GET", "/v1/" + name, {}, {}, "");
      if (tc.wantErr.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text.substr(0, 200);
        EXPECT_TRUE(*r == tc.want) << r->size() << " bytes, want " << tc.want.size();
      } else {
        ASSERT_FALSE(r.has_value());
        std::string want = "backend: GET /io.karvo.tellwyn/v1/" + name + " -> " +
                           std::to_string(tc.status) + ": " + tc.wantErr;
        EXPECT_TRUE(r.error().text == want)
            << r.error().text.size() << " bytes, want " << want.size();
      }
    }
  }
}

// Turnstile holds the threads that reach it until the test lets them through, and tells the test
// how many have arrived.
class Turnstile {
 public:
  // Arrive waits to be let through; false if nothing let it through in a generous time.
  bool Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, 30s, [&] { return open_ >= arrived_; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  void Let(int n) {
    std::lock_guard lock(mu_);
    open_ = n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, open_ = 0;
};

// LoopCall is a call's outcome as its done callback saw it on the loop.
struct LoopCall {
  base::Result<std::string> result;
  std::thread::id doneOn;
};

// startOn starts a GET of path on loop l, from l's thread; the future is the call's outcome.
std::future<LoopCall> startOn(loop::Loop& l, const Client& c, std::string path) {
  auto answered = std::make_shared<std::promise<LoopCall>>();
  auto outcome = answered->get_future();
  l.Post([&l, &c, path = std::move(path), answered] {
    c.Start({.loop = &l, .method = "GET", .path = path}, [answered](base::Result<std::string> r) {
      answered->set_value(LoopCall{std::move(r), std::this_thread::get_id()});
    });
  });
  return outcome;
}

// getWithin is a GET of path on the client's own loop with a deadline limit from now, given the
// way the app's routes give theirs: on the request, not through its context.
base::Result<std::string> getWithin(const Client& c, std::string_view path,
                                    std::chrono::milliseconds limit) {
  std::promise<base::Result<std::string>> answered;
  auto answer = answered.get_future();
  c.Start({.deadline = base::Clock::now() + limit, .method = "GET", .path = path},
          [&answered](base::Result<std::string> r) { answered.set_value(std::move(r)); });
  return answer.get();
}

// sized repeats unit and pads it with pad up to exactly n bytes, between head and tail.
std::string sized(std::size_t n, std::string_view head, std::string_view unit, char pad,
                  std::string_view tail) {
  std::string s(head);
  while (s.size() + unit.size() + tail.size() <= n) s += unit;
  s.append(n - s.size() - tail.size(), pad);
  s += tail;
  return s;
}

TEST_F(ClientTest, LargeAnswersAreMadeReadyOffTheLoopToTheSameBytes) {
  // At the threshold an answer is made ready on its loop, one byte over on the pool; the same
  // rules give the same bytes either way: JSON compacted with its escapes kept, other text
  // wrapped, an error status's text trimmed behind the prefix.
  std::mutex mu;
  std::vector<std::thread::id> interpretedOn;
  struct Case {
    std::string name;
    int status;
    std::string body, want, wantErr;
    bool offLoop;
  };
  std::vector<Case> cases;
  for (std::size_t n : {kLargeAnswer, kLargeAnswer + 1}) {
    const bool off = n > kLargeAnswer;
    const std::string at = off ? "-over" : "-at";
    std::string json = sized(n, "[",
                             R"( "a\u00e9 <\"x\"> &)"
                             "\xe2\x80\xa8"
                             R"(", 1.50 ,)"
                             "\n",
                             ' ', "0]");
    cases.push_back({"json" + at, 200, json, json::Compact(json).value(), "", off});
    std::string text = sized(n, "x", "a<\xff\xe2\x80\xa8\"\\\n\t\x01&", 'y', "");
    std::string wrapped = R"({"content_type":"text/x-tellwyn","content":)";
    json::AppendString(wrapped, text);
    wrapped += "}";
    cases.push_back({"text" + at, 200, text, wrapped, "", off});
    std::string fail = sized(n, " \n\xe2\x80\x83", "no <way> \xff", '.', " \t\n");
    cases.push_back({"fail" + at, 502, fail, "", std::string(base::TrimSpace(fail)), off});
  }
  for (const auto& tc : cases) {
    ASSERT_EQ(tc.body.size(), tc.offLoop ? kLargeAnswer + 1 : kLargeAnswer) << tc.name;
    broker_.Route("/io.karvo.tellwyn/v1/" + tc.name, [&tc](const RecordedRequest&) {
      return MockReply{.status = tc.status, .body = tc.body, .contentType = "text/x-tellwyn"};
    });
  }
  auto c = Make();
  ASSERT_TRUE(c);
  internal::SetInterpretHook(*c, [&](std::size_t) {
    std::lock_guard lock(mu);
    interpretedOn.push_back(std::this_thread::get_id());
  });
  auto th = loop::Thread::Start();
  ASSERT_THAT(th, IsOk());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      interpretedOn.clear();
    }
    auto outcome = startOn((*th)->loop(), *c, "/v1/" + tc.name);
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    LoopCall call = outcome.get();
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(call.result.has_value()) << call.result.error().text.substr(0, 200);
      EXPECT_TRUE(*call.result == tc.want)
          << call.result->size() << " bytes, want " << tc.want.size();
    } else {
      ASSERT_FALSE(call.result.has_value());
      std::string want = "backend: GET /io.karvo.tellwyn/v1/" + tc.name + " -> " +
                         std::to_string(tc.status) + ": " + tc.wantErr;
      EXPECT_TRUE(call.result.error().text == want)
          << call.result.error().text.size() << " bytes, want " << want.size();
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(interpretedOn.size(), 1u);
    EXPECT_EQ(interpretedOn[0] != call.doneOn, tc.offLoop);
  }
}

TEST_F(ClientTest, ALoopAnswersOtherCallsWhileALargeAnswerIsMadeReady) {
  std::string big = sized(1 << 20, "[", R"({"k": "<v>"}, )", ' ', "{}]");
  broker_.Route("/io.karvo.tellwyn/v1/big",
                [&](const RecordedRequest&) { return MockReply{.body = big}; });
  // The large answer's interpretation waits until the small call has its answer: on the loop
  // it would hold the loop, and the small answer could never come.
  Turnstile turnstile;
  std::atomic<bool> sawSmall{false};
  std::mutex mu;
  std::vector<std::string> order;
  auto c = Make();
  ASSERT_TRUE(c);
  internal::SetInterpretHook(*c, [&](std::size_t size) {
    if (size > kLargeAnswer) sawSmall = turnstile.Arrive();
  });
  std::promise<void> smallAnswered;
  auto th = loop::Thread::Start();
  ASSERT_THAT(th, IsOk());
  loop::Loop& l = (*th)->loop();
  std::promise<std::thread::id> loopThread;
  l.Post([&] { loopThread.set_value(std::this_thread::get_id()); });
  const std::thread::id loopId = loopThread.get_future().get();
  auto large = startOn(l, *c, "/v1/big");
  ASSERT_TRUE(turnstile.WaitArrived(1));
  l.Post([&] {
    c->Start({.loop = &l, .method = "GET", .path = "/v1/echo/small"},
             [&](base::Result<std::string> r) {
               EXPECT_THAT(r, IsOk());
               {
                 std::lock_guard lock(mu);
                 order.push_back("small");
               }
               turnstile.Let(1);
               smallAnswered.set_value();
             });
  });
  ASSERT_EQ(large.wait_for(60s), std::future_status::ready);
  LoopCall call = large.get();
  {
    std::lock_guard lock(mu);
    order.push_back("large");
  }
  EXPECT_TRUE(sawSmall);
  ASSERT_TRUE(call.result.has_value()) << call.result.error().text;
  EXPECT_EQ(*call.result, json::Compact(big).value());
  // done runs on the loop, as for any answer.
  EXPECT_EQ(call.doneOn, loopId);
  ASSERT_EQ(smallAnswered.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"small", "large"}));
}

TEST_F(ClientTest, ALoopWaitsForItsLargeAnswersUnlessItIsStopped) {
  std::string big = sized(1 << 20, "[", "1, ", ' ', "0]");
  broker_.Route("/io.karvo.tellwyn/v1/big",
                [&](const RecordedRequest&) { return MockReply{.body = big}; });
  Turnstile turnstile;
  auto c = Make();
  ASSERT_TRUE(c);
  internal::SetInterpretHook(*c, [&](std::size_t size) {
    if (size > kLargeAnswer) turnstile.Arrive();
  });
  {
    SCOPED_TRACE("told to stop when idle: the answer still comes");
    auto made = loop::Loop::New();
    ASSERT_THAT(made, IsOk());
    std::unique_ptr<loop::Loop> l = std::move(*made);
    std::thread runner([&] { l->Run(); });
    auto outcome = startOn(*l, *c, "/v1/big");
    ASSERT_TRUE(turnstile.WaitArrived(1));
    l->StopWhenIdle();
    // Once a task posted after the stop has run, a loop that nothing holds has ended.
    std::promise<void> ran;
    l->Post([&] { ran.set_value(); });
    ran.get_future().wait();
    turnstile.Let(1);
    runner.join();
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    auto call = outcome.get();
    ASSERT_TRUE(call.result.has_value()) << call.result.error().text;
    EXPECT_EQ(*call.result, json::Compact(big).value());
  }
  {
    SCOPED_TRACE("stopped: the call ends as its transfer would have");
    auto th = loop::Thread::Start();
    ASSERT_THAT(th, IsOk());
    auto outcome = startOn((*th)->loop(), *c, "/v1/big");
    ASSERT_TRUE(turnstile.WaitArrived(2));
    th->reset();
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_THAT(outcome.get().result,
                HasErrorText("backend: GET /io.karvo.tellwyn/v1/big: transport closed"));
    // What the pool makes of the answer now goes nowhere.
    turnstile.Let(2);
  }
  ExpectUsable(*c);
}

TEST_F(ClientTest, RedirectChainLimit) {
  broker_.Route("/io.karvo.tellwyn/v1/hop/", [](const RecordedRequest& r) {
    int n = std::stoi(lastSegment(r.path));
    if (n == 0) return MockReply{.body = R"({"landed":true})"};
    return Redirect("/io.karvo.tellwyn/v1/hop/" + std::to_string(n - 1));
  });
  auto c = Make();
  ASSERT_TRUE(c);
  auto r = c->Do({}, "GET", "/v1/hop/9", {}, {}, "");  // ten requests in the chain
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"landed":true})");
  r = c->Do({}, "GET", "/v1/hop/10", {}, {}, "");  // an eleventh is one too many
  EXPECT_THAT(r,
              HasErrorText("backend: GET /io.karvo.tellwyn/v1/hop/10: stopped after 10 redirects"));
  ExpectUsable(*c);
}

TEST_F(ClientTest, RedirectKeepsSignatureWithTheBroker) {
  // A second server on another port is another host: it must never see the signature, which it
  // could replay against the broker. Go's rule for Authorization compares host names only.
  MockBroker other;
  other.Route("/elsewhere",
              [](const RecordedRequest&) { return MockReply{.body = R"({"elsewhere":true})"}; });
  const std::string otherPort = std::to_string(other.Port());
  broker_.Route("/io.karvo.tellwyn/v1/go/", [otherPort](const RecordedRequest& r) {
    std::string to = lastSegment(r.path);
    if (to == "home") return Redirect("/io.karvo.tellwyn/v1/echo/home");
    return Redirect("http://" + to + ":" + otherPort + "/elsewhere");
  });
  auto c = Make({.BaseURL = "",
                 .Headers = {{"authorization", "Bearer t"}, {"x-client", "c"}},
                 .Timeout = {},
                 .Sign = {}});
  ASSERT_TRUE(c);
  const struct {
    std::string to;
    MockBroker* server;
    bool wantSignature, wantAuthorization;
  } cases[] = {
      {"home", &broker_, true, true},
      {"127.0.0.1", &other, false, true},
      {"localhost", &other, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.to);
    auto r = c->Do({}, "GET", "/v1/go/" + tc.to, {}, {}, "");
    ASSERT_THAT(r, IsOk());
    auto h = tc.server->Last().headers;
    for (const char* name : {"X-Karvo-Caller", "X-Karvo-Timestamp", "X-Karvo-Signature"}) {
      EXPECT_EQ(h.count(name), tc.wantSignature ? 1u : 0u) << name;
    }
    EXPECT_EQ(h.count("Authorization"), tc.wantAuthorization ? 1u : 0u);
    EXPECT_EQ(h.count("X-Client"), 1u);
    EXPECT_EQ(h.count("Accept"), 1u);
  }
}

TEST_F(ClientTest, RedirectMethodAndBodyPerStatus) {
  broker_.Route("/io.karvo.tellwyn/v1/status/", [](const RecordedRequest& r) {
    std::string status = lastSegment(r.path);
    return MockReply{.status = std::stoi(status),
                     .body = std::string(8 << 10, 'x'),  // dropped unread
                     .contentType = "text/plain",
                     .headers = {{"Location", "../landed?from=" + status}}};
  });
  broker_.Route("/io.karvo.tellwyn/v1/bare", [](const RecordedRequest&) {
    // No Location: the answer itself.
    return MockReply{.status = 302, .body = "nowhere", .contentType = "text/plain"};
  });
  broker_.Route("/io.karvo.tellwyn/v1/ftp",
                [](const RecordedRequest&) { return Redirect("ftp://127.0.0.1/x"); });
  broker_.Route("/io.karvo.tellwyn/v1/landed",
                [](const RecordedRequest&) { return MockReply{.body = R"({"landed":true})"}; });
  auto c = Make();
  ASSERT_TRUE(c);
  const struct {
    std::string method;
    int status;
    std::string wantMethod, wantBody;
  } cases[] = {
      {"POST", 301, "GET", ""},
      {"PUT", 302, "GET", ""},
      {"DELETE", 303, "GET", ""},
      {"POST", 307, "POST", R"({"a":1})"},
      {"PATCH", 308, "PATCH", R"({"a":1})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    std::string body = tc.method == "DELETE" ? "" : R"({"a":1})";
    auto r = c->Do({}, tc.method, "/v1/status/" + std::to_string(tc.status), {}, {}, body);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, R"({"landed":true})");
    auto seen = broker_.Last();
    EXPECT_EQ(seen.Target(), "/io.karvo.tellwyn/v1/landed?from=" + std::to_string(tc.status));
    EXPECT_EQ(seen.method, tc.wantMethod);
    EXPECT_EQ(seen.body, tc.wantBody);
    // Signed over the first request; the broker gets the same headers on every hop.
    EXPECT_EQ(seen.headers.count("X-Karvo-Signature"), 1u);
  }

  auto r = c->Do({}, "POST", "/v1/bare", {}, {}, "{}");
  ASSERT_THAT(r, HasErrorText("backend: POST /io.karvo.tellwyn/v1/bare -> 302: nowhere"));
  r = c->Do({}, "GET", "/v1/ftp", {}, {}, "");
  EXPECT_THAT(r, HasErrorText(
                     "backend: GET /io.karvo.tellwyn/v1/ftp: unsupported protocol scheme \"ftp\""));
  ExpectUsable(*c);
}

TEST_F(ClientTest, OverallLimitSpansTheRedirectChain) {
  // Each hop is well within the limit; the chain is not.
  broker_.Route("/io.karvo.tellwyn/v1/slowhop/", [](const RecordedRequest& r) {
    std::this_thread::sleep_for(300ms);  // the slowness under test
    int n = std::stoi(lastSegment(r.path));
    if (n == 0) return MockReply{.body = "{}"};
    return Redirect("/io.karvo.tellwyn/v1/slowhop/" + std::to_string(n - 1));
  });
  auto c = Make({.BaseURL = "", .Headers = {}, .Timeout = 1000ms, .Sign = {}});
  ASSERT_TRUE(c);
  auto r = c->Do({}, "GET", "/v1/slowhop/5", {}, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("backend: GET /io.karvo.tellwyn/v1/slowhop/5: ", 0), 0u)
      << r.error().text;
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
}

TEST_F(ClientTest, CancelAbortsAtOnce) {
  broker_.Route("/io.karvo.tellwyn/v1/hang",
                [](const RecordedRequest&) { return MockReply{.hang = true}; });
  auto c = Make();
  ASSERT_TRUE(c);
  auto src = base::WithCancel({});
  auto fut = std::async(std::launch::async,
                        [&] { return c->Do(src.context(), "GET", "/v1/hang", {}, {}, ""); });
  ASSERT_TRUE(broker_.WaitForRequests(1, 30s));
  auto t0 = std::chrono::steady_clock::now();
  src.Cancel();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  auto r = fut.get();
  ASSERT_THAT(r, HasErrorText("backend: GET /io.karvo.tellwyn/v1/hang: context canceled"));
  EXPECT_TRUE(r.error().Is(base::Cause::kCanceled));
  // Not at libcurl's once-a-second tick: the engine is woken for the abort.
  EXPECT_LT(took, 900ms);
  broker_.Release();
  ExpectUsable(*c);
}

TEST_F(ClientTest, TransfersStillRunningWhenTheirLoopEndsAreClosed) {
  broker_.Route("/io.karvo.tellwyn/v1/hang",
                [](const RecordedRequest&) { return MockReply{.hang = true}; });
  auto c = Make();
  ASSERT_TRUE(c);
  auto th = loop::Thread::Start();
  ASSERT_THAT(th, IsOk());
  loop::Loop* l = &(*th)->loop();
  std::mutex mu;
  std::vector<base::Result<std::string>> got;
  // Several at once, so that each one leaving the running list moves another within it.
  constexpr int kCalls = 3;
  l->Post([&] {
    for (int i = 0; i < kCalls; ++i) {
      c->Start({.loop = l, .method = "GET", .path = "/v1/hang"}, [&](base::Result<std::string> r) {
        std::lock_guard lock(mu);
        got.push_back(std::move(r));
      });
    }
  });
  ASSERT_TRUE(broker_.WaitForRequests(kCalls, 30s));
  th->reset();
  ASSERT_EQ(got.size(), std::size_t{kCalls});
  for (const auto& r : got) {
    EXPECT_THAT(r, HasErrorText("backend: GET /io.karvo.tellwyn/v1/hang: transport closed"));
  }
  broker_.Release();
  ExpectUsable(*c);
}

TEST_F(ClientTest, DeadlineAndAlreadyCancelled) {
  broker_.Route("/io.karvo.tellwyn/v1/hang",
                [](const RecordedRequest&) { return MockReply{.hang = true}; });
  auto c = Make();
  ASSERT_TRUE(c);
  auto r = getWithin(*c, "/v1/hang", 200ms);
  ASSERT_THAT(r, HasErrorText("backend: GET /io.karvo.tellwyn/v1/hang: context deadline exceeded"));
  EXPECT_TRUE(r.error().Is(base::Cause::kDeadlineExceeded));

  auto done = base::WithCancel({});
  done.Cancel();
  r = c->Do(done.context(), "GET", "/v1/echo/x", {}, {}, "");
  EXPECT_THAT(r, HasErrorText("backend: GET /io.karvo.tellwyn/v1/echo/x: context canceled"));
  broker_.Release();
  ExpectUsable(*c);
}

TEST_F(ClientTest, OverallTimeout) {
  // The hanging route answers only when the test lets it, so the limit alone can end the
  // exchange; the limit is long enough for a loaded machine to serve a normal request within it.
  broker_.Route("/io.karvo.tellwyn/v1/hang",
                [](const RecordedRequest&) { return MockReply{.hang = true}; });
  broker_.Route("/io.karvo.tellwyn/v1/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(400ms);  // the slowness under test, not a synchronisation
    return MockReply{.body = "{}"};
  });
  constexpr auto kLimit = 1500ms;
  auto limited = Make({.BaseURL = "", .Headers = {}, .Timeout = kLimit, .Sign = {}});
  ASSERT_TRUE(limited);
  auto t0 = std::chrono::steady_clock::now();
  auto r = limited->Do({}, "GET", "/v1/hang", {}, {}, "");
  auto took = std::chrono::steady_clock::now() - t0;
  broker_.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("backend: GET /io.karvo.tellwyn/v1/hang: ", 0), 0u)
      << r.error().text;
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  EXPECT_GE(took, kLimit);
  ExpectUsable(*limited);

  auto unlimited = Make({.BaseURL = "", .Headers = {}, .Timeout = -1ns, .Sign = {}});
  ASSERT_TRUE(unlimited);
  r = unlimited->Do({}, "GET", "/v1/slow", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "{}");
}

TEST_F(ClientTest, ConnectionsAreReused) {
  auto c = Make();
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ExpectUsable(*c);
  EXPECT_EQ(broker_.Accepted(), 1u);

  // Several threads at once may need a connection each, but no more than that.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ExpectUsable(*c);
    });
  }
  for (auto& t : threads) t.join();
  std::size_t afterBurst = broker_.Accepted();
  EXPECT_LE(afterBurst, 4u);
  // One request at a time from fresh threads: the pool serves them all.
  for (int t = 0; t < 4; ++t) std::thread([&] { ExpectUsable(*c); }).join();
  EXPECT_EQ(broker_.Accepted(), afterBurst);
}

TEST_F(ClientTest, BadBrokersLeaveTheClientUsable) {
  broker_.Route("/io.karvo.tellwyn/v1/endless", [](const RecordedRequest&) {
    return MockReply{.stream = [](std::size_t) { return std::string(64 << 10, ' '); }};
  });
  broker_.Route("/io.karvo.tellwyn/v1/trickle", [](const RecordedRequest&) {
    return MockReply{.stream = [](std::size_t) {
      std::this_thread::sleep_for(20ms);  // a slow broker, not a synchronisation
      return std::string("[1,");
    }};
  });
  broker_.Route("/io.karvo.tellwyn/v1/loop",
                [](const RecordedRequest&) { return Redirect("/io.karvo.tellwyn/v1/loop"); });
  auto good = Make();
  ASSERT_TRUE(good);

  // Endless white space: the cap stops it, and what was read is blank, so the answer is {}.
  auto r = good->Do({}, "GET", "/v1/endless", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "{}");
  ExpectUsable(*good);

  // Endless body under a deadline.
  r = getWithin(*good, "/v1/trickle", 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::Cause::kDeadlineExceeded)) << r.error().text;
  EXPECT_EQ(r.error().text, "backend: read body: context deadline exceeded");
  ExpectUsable(*good);

  r = good->Do({}, "GET", "/v1/loop", {}, {}, "");
  EXPECT_THAT(r,
              HasErrorText("backend: GET /io.karvo.tellwyn/v1/loop: stopped after 10 redirects"));
  ExpectUsable(*good);

  // Brokers that fail below HTTP, each reached by a client of its own: the error names the failure.
  auto getFrom = [&](int port) -> base::Result<std::string> {
    auto c = Make({.BaseURL = "http://127.0.0.1:" + std::to_string(port)});
    if (!c) return base::Fail("no client");
    return c->Do({}, "GET", "/v1/x", {}, {}, "");
  };
  // Refused connection: a port held bound but never listening, so no other socket (the brokers
  // below, or another test running at once) can take it between its release and the connect.
  const testing::BoundLoopback gone = testing::BindLoopback();
  ASSERT_GT(gone.port, 0);
  const int gonePort = gone.port;
  MockBroker reset({// reset in the middle of the body
                    .raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                           "1000\r\n\r\n[1,2"});
  MockBroker garbage({.raw = "SSH-2.0-hello\r\n"});  // not HTTP at all
  const struct {
    const char* name;
    int port;
    std::string_view wantPrefix;
  } cases[] = {
      {"refused", gonePort, "backend: GET /v1/x: "},
      {"reset inside the body", reset.Port(), "backend: read body: "},
      {"not HTTP", garbage.Port(), "backend: GET /v1/x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = getFrom(c.port);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(c.wantPrefix)) << r.error().text;
  }
  ExpectUsable(*good);
}

TEST(Proxy, ChosenFromTheEnvironmentAtNew) {
  MockBroker proxy(
      {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"via\":true}",
       .rawReset = false});
  FakeKey key;
  std::string proxyURL = "127.0.0.1:" + std::to_string(proxy.Port());  // no scheme: http://
  ::setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // upper case wins
  ::setenv("NO_PROXY", "excluded.invalid", 1);
  auto viaProxy = New({.BaseURL = "http://broker.invalid/b",
                       .Headers = {},
                       .Timeout = {},
                       .Sign = key.MakeSigner()});
  auto excluded = New({.BaseURL = "http://excluded.invalid/b",
                       .Headers = {},
                       .Timeout = {},
                       .Sign = key.MakeSigner()});
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(viaProxy.has_value());
  ASSERT_TRUE(excluded.has_value());

  auto r = (*viaProxy)->Do({}, "GET", "/v1/x", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, R"({"via":true})");
  const std::string wire = proxy.Last().raw;
  EXPECT_EQ(wire.rfind("GET http://broker.invalid/b/v1/x HTTP/1.1\r\n", 0), 0u) << wire;

  // Excluded by NO_PROXY: a direct connection, which cannot resolve the name.
  r = (*excluded)->Do({}, "GET", "/v1/x", {}, {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text.rfind("backend: GET /b/v1/x: ", 0), 0u) << r.error().text;
}

// The proxy's user information goes to the proxy alone: never into a text that reaches the
// caller, whether the value is usable, unusable for libcurl, or not a URL at all (which fails the
// call instead of letting it go direct).
TEST(Proxy, CredentialsNeverReachTheCallersText) {
  MockBroker proxy(
      {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"via\":true}",
       .rawReset = false});
  const std::string port = std::to_string(proxy.Port());
  FakeKey key;
  auto clientWith = [&](const std::string& value) {
    ::setenv("HTTP_PROXY", value.c_str(), 1);
    auto c = New({.BaseURL = "http://broker.invalid/b",
                  .Headers = {},
                  .Timeout = {},
                  .Sign = key.MakeSigner()});
    ::unsetenv("HTTP_PROXY");
    return c;
  };

  auto good = clientWith("http://alice:p@ssw0rd@127.0.0.1:" + port);
  ASSERT_THAT(good, IsOk());
  auto r = (*good)->Do({}, "GET", "/v1/x", {}, {}, "");
  ASSERT_THAT(r, IsOk());
  // base64("alice:p@ssw0rd"): the password as written, '@' and all, reached the proxy.
  EXPECT_THAT(proxy.Last().raw,
              ::testing::HasSubstr("Proxy-Authorization: Basic YWxpY2U6cEBzc3cwcmQ=\r\n"));

  struct Case {
    std::string value, want;
  } cases[] = {
      {"http://alice:s3cret@127.0.0.1:9x",
       R"(backend: GET /b/v1/x: invalid proxy address "http://***@127.0.0.1:9x": invalid port ":9x" after host)"},
      {"http://alice:s3%zzcret@127.0.0.1:9",
       R"(backend: GET /b/v1/x: invalid proxy address "http://***@127.0.0.1:9": invalid URL escape)"},
      {"gopher://alice:s3cret@127.0.0.1:1", "backend: GET /b/v1/x: "},
      {"http://alice:s3cret@127.0.0.1:1", "backend: GET /b/v1/x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto client = clientWith(c.value);
    ASSERT_THAT(client, IsOk());
    auto got = (*client)->Do({}, "GET", "/v1/x", {}, {}, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text.rfind(c.want, 0), 0u) << got.error().text;
    EXPECT_THAT(got.error().text, ::testing::Not(::testing::HasSubstr("s3")));
    EXPECT_THAT(got.error().text, ::testing::Not(::testing::HasSubstr("alice")));
  }
}

TEST(New, Checks) {
  FakeKey key;
  struct Case {
    std::string base;
    bool sign;
    std::string wantBase, wantErr;
  } cases[] = {
      {"https://broker.example/io.karvo.tellwyn///", true,
       "https://broker.example/io.karvo.tellwyn", ""},
      {"https://broker.example", true, "https://broker.example", ""},
      {"broker.example/x", true, "broker.example/x", ""},  // no scheme: fails at the request
      {"", true, "", "backend: BaseURL is required"},
      {"///", true, "", "backend: BaseURL is required"},
      {"///", false, "", "backend: BaseURL is required"},
      {"https://h:port/", true, "",
       R"(backend: bad BaseURL "https://h:port": parse "https://h:port": invalid port ":port" after host)"},
      {"https://u:hunter2@h:port/", true, "",
       R"(backend: bad BaseURL "https://***@h:port": parse "https://***@h:port": invalid port ":port" after host)"},
      {"https://h/%G1", false, "",
       R"(backend: bad BaseURL "https://h/%G1": parse "https://h/%G1": invalid URL escape "%G1")"},
      {"https://h/\n", true, "",
       R"(backend: bad BaseURL "https://h/\n": parse "https://h/\n": net/url: invalid control character in URL)"},
      {"https://h", false, "", "backend: managed adapter requires a Signer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    Config cfg{.BaseURL = tc.base, .Headers = {}, .Timeout = {}, .Sign = {}};
    if (tc.sign) cfg.Sign = key.MakeSigner();
    auto c = New(cfg);
    if (tc.wantErr.empty()) {
      ASSERT_THAT(c, IsOk());
      EXPECT_EQ((*c)->baseURL, tc.wantBase);
    } else {
      EXPECT_THAT(c, HasErrorText(tc.wantErr));
    }
  }
}

TEST(New, SchemeIsNotGuessed) {
  FakeKey key;
  for (std::string base : {"broker.example/x", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(base);
    auto c = New({.BaseURL = base, .Headers = {}, .Timeout = {}, .Sign = key.MakeSigner()});
    ASSERT_TRUE(c.has_value());
    auto r = (*c)->Do({}, "GET", "/v1/a", {}, {}, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.find("unsupported protocol scheme") != std::string::npos)
        << r.error().text;
  }
}

}  // namespace
}  // namespace tellwyn::backend
