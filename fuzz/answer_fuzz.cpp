// Broker answers through the client: a local HTTP/1.1 server answers each request with the
// status, Content-Type and body (optionally gzip-encoded) that the input names, and Client::Do
// must turn it into what the answer rules say: {} for a blank 2xx body, a valid JSON body
// unchanged, anything else wrapped as content_type and content, and a non-2xx status into the
// error text with the trimmed body.
//
// Input: two bytes of status, one byte of flags (1: send a Content-Type, 2: gzip the body), the
// Content-Type, NUL, the body. Without a NUL the rest is the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "backend/client.hpp"
#include "check.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace {

using namespace tellwyn;

// Server answers every request on every connection with the response currently set. It lives as
// long as the fuzzing process.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   ::listen(fd_, 16) == 0 &&
                   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
               "cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string response) {
    std::lock_guard<std::mutex> l(mu_);
    response_ = std::move(response);
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4);  // requests here never carry a body
      std::string out;
      {
        std::lock_guard<std::mutex> l(mu_);
        out = response_;
      }
      for (std::string_view rest = out; !rest.empty();) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string response_;
};

std::string gzip(std::string_view in) {
  z_stream z{};
  FUZZ_CHECK(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK,
             "deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Fixture {
  Server srv;
  std::shared_ptr<const backend::Client> client;
};

Fixture& setup() {
  static Fixture* f = [] {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      ::unsetenv(v);
    }
    auto* fx = new Fixture;
    backend::Config cfg;
    cfg.BaseURL = "http://127.0.0.1:" + std::to_string(fx->srv.port()) + "/base//";
    cfg.Sign = [](std::string_view, std::string_view, std::string_view) {
      return std::map<std::string, std::string>{{"X-Karvo-Caller", "fuzz"}};
    };
    auto c = backend::New(std::move(cfg));
    FUZZ_CHECK(c.has_value(), c.error().text);
    fx->client = *c;
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Fixture& fx = setup();
  int status = 200 + (data[0] << 8 | data[1]) % 400;
  // No body may follow these, so they cannot carry an answer to check.
  if (status == 204 || status == 304) status = 200;
  const bool withType = data[2] & 1, gzipped = data[2] & 2;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string contentType;
  if (const auto nul = rest.find('\0'); nul != std::string_view::npos) {
    // Header values cannot hold control bytes; keep the printable ones.
    for (char c : rest.substr(0, nul)) {
      if (c >= 0x20 && c < 0x7f) contentType.push_back(c);
    }
    rest.remove_prefix(nul + 1);
  }
  const std::string body(rest);
  const std::string wire = gzipped ? gzip(body) : body;

  std::string response = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\n";
  if (withType) response += "Content-Type: " + contentType + "\r\n";
  if (gzipped) response += "Content-Encoding: gzip\r\n";
  response += "Content-Length: " + std::to_string(wire.size()) + "\r\n\r\n" + wire;
  fx.srv.set(std::move(response));

  const auto got = fx.client->Do(base::Context{}, "GET", "/v1/answer", {}, {}, "");
  if (status > 299) {
    FUZZ_CHECK(!got.has_value(), "a non-2xx answer succeeded");
    const std::string want = "backend: GET /base/v1/answer -> " + std::to_string(status) + ": " +
                             std::string(fuzz::TrimSpace(body));
    FUZZ_CHECK(got.error().text == want, got.error().text);
    return 0;
  }
  FUZZ_CHECK(got.has_value(), got.error().text);
  if (fuzz::TrimSpace(body).empty()) {
    FUZZ_CHECK(*got == "{}", *got);
  } else if (json::Valid(body)) {
    FUZZ_CHECK(*got == json::Compact(body).value(), *got);
  } else {
    FUZZ_CHECK(json::Valid(*got) && json::Compact(*got) == *got, *got);
    std::string_view type = contentType;
    if (!withType) type = {};
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
#ifdef TELLWYN_FUZZ_ORACLE
    auto doc = fuzz::ParseForOracle(*got);
    FUZZ_CHECK(doc && doc->IsObject() && doc->MemberCount() == 2, *got);
    auto m = doc->MemberBegin();
    FUZZ_CHECK(std::string_view(m->name.GetString()) == "content_type" && m->value.IsString() &&
                   std::string_view(m->value.GetString(), m->value.GetStringLength()) == type,
               *got);
    ++m;
    FUZZ_CHECK(std::string_view(m->name.GetString()) == "content" && m->value.IsString() &&
                   std::string_view(m->value.GetString(), m->value.GetStringLength()) ==
                       fuzz::GoText(body),
               *got);
#endif
  }
  return 0;
}
