#include "load/driver.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/signer.hpp"
#include "base/error.hpp"
#include "ipc/envelope.hpp"
#include "ipc/frame.hpp"
#include "load/app_process.hpp"
#include "load/broker.hpp"
#include "load/stats.hpp"

namespace tellwyn::load {

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

// waitFd waits for ev on fd until the deadline.
base::Status waitFd(int fd, short ev, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, ev, 0};
    int ms = msUntil(deadline);
    int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::ErrnoError(errno));
    return base::Fail(base::MakeError("timed out"));
  }
}

base::Status writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = waitFd(fd, POLLOUT, deadline); !st) return st;
    } else if (n < 0 && errno != EINTR) {
      return base::Fail(base::ErrnoError("write", "", errno));
    }
  }
  return {};
}

// FrameReader reads frames through a buffer, so that a small answer costs one read call rather
// than two exact reads: the generator's CPU is taken from the same two cores as the app's.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) { buf_.resize(1 << 16); }

  // Next returns the body of the next frame, valid until the next call.
  base::Result<std::string_view> Next(Clock::time_point deadline) {
    if (auto st = fill(ipc::kFrameHeaderSize, deadline); !st) return base::Fail(st.error());
    const std::size_t n = ipc::FrameLength(buf_.data() + start_);
    if (auto st = fill(ipc::kFrameHeaderSize + n, deadline); !st) return base::Fail(st.error());
    std::string_view body(buf_.data() + start_ + ipc::kFrameHeaderSize, n);
    start_ += ipc::kFrameHeaderSize + n;
    return body;
  }

 private:
  base::Status fill(std::size_t need, Clock::time_point deadline) {
    while (end_ - start_ < need) {
      if (start_ > 0 && (buf_.size() - start_ < need || start_ == end_)) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (buf_.size() < need) buf_.resize(std::max(need, buf_.size() * 2));
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return base::Fail(base::MakeError(end_ == start_ ? "EOF" : "unexpected EOF"));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = waitFd(fd_, POLLIN, deadline); !st) return st;
      } else if (errno != EINTR) {
        return base::Fail(base::ErrnoError("read", "", errno));
      }
    }
    return {};
  }

  int fd_;
  std::string buf_;
  std::size_t start_ = 0, end_ = 0;
};

// Tally is one worker's count.
struct Tally {
  std::int64_t answered = 0;
  std::int64_t errors = 0;
  std::string firstError;
  std::vector<std::int64_t>* latencies = nullptr;  // null during the warm-up

  void fail(std::int64_t n, std::string_view why) {
    errors += n;
    if (firstError.empty()) firstError = why;
  }
};

// IpcConn is one connection to the app with the request envelope prepared once: the encoded
// envelope is split around the request id so that each request only splices in its id.
class IpcConn {
 public:
  static base::Result<std::unique_ptr<IpcConn>> Open(const std::string& socket, int index,
                                                     const std::string& method,
                                                     const std::string& payload, bool anyId) {
    auto fd = ConnectUnix(socket);
    if (!fd) return base::Fail(fd.error());
    return Adopt(*fd, index, method, payload, anyId);
  }
  // Adopt takes over a connected fd, which is closed on failure too.
  static base::Result<std::unique_ptr<IpcConn>> Adopt(int fd, int index, const std::string& method,
                                                      const std::string& payload, bool anyId) {
    std::unique_ptr<IpcConn> c(new IpcConn(fd));
    auto body = ipc::EncodeEnvelope(ipc::Envelope{
        .Type = std::string(ipc::kTypeReq), .ReqID = "", .Method = method, .Payload = payload});
    if (!body) return base::Fail(body.error());
    static constexpr std::string_view kHole = R"("req_id":"")";
    auto at = body->find(kHole);
    if (at == std::string::npos) return base::Fail(base::MakeError("no req_id in request"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    c->head_ = body->substr(0, at + kHole.size() - 1);
    c->tail_ = body->substr(at + kHole.size() - 1);
    c->idPrefix_ = std::to_string(index) + "-";
    c->anyId_ = anyId;
    return c;
  }
  ~IpcConn() { ::close(fd_); }

  // Exchange sends k requests in one write and reads their k answers; false when the connection
  // can no longer be used (the unanswered requests are counted as errors).
  bool Exchange(int k, Tally& t, Clock::time_point deadline) {
    batch_.clear();
    ids_.clear();
    for (int i = 0; i < k; ++i) {
      std::string id = idPrefix_ + std::to_string(seq_++);
      std::size_t n = head_.size() + id.size() + tail_.size();
      char len[ipc::kFrameHeaderSize];
      ipc::PutFrameLength(len, static_cast<std::uint32_t>(n));
      batch_.append(len, sizeof len).append(head_).append(id).append(tail_);
      ids_.push_back(std::move(id));
    }
    const auto t0 = Clock::now();
    if (auto st = writeAll(fd_, batch_, deadline); !st) {
      t.fail(k, "write: " + st.error().text);
      return false;
    }
    for (int i = 0; i < k; ++i) {
      auto body = reader_.Next(deadline);
      if (!body) {
        t.fail(k - i, "read: " + body.error().text);
        return false;
      }
      if (t.latencies) t.latencies->push_back((Clock::now() - t0).count());
      ++t.answered;
      if (anyId_ && body->starts_with(R"({"type":"reply",)")) continue;
      check(*body, ids_[static_cast<std::size_t>(i)], t);
    }
    return true;
  }

 private:
  explicit IpcConn(int fd) : fd_(fd), reader_(fd) {}

  // check relies on the app writing "type" and "req_id" first, in that order, which spares
  // decoding a 40 KB help document per answer.
  static void check(std::string_view body, std::string_view id, Tally& t) {
    auto starts = [&](std::string_view type) {
      std::string_view rest = body;
      for (std::string_view part :
           {std::string_view(R"({"type":")"), type, std::string_view(R"(","req_id":")"), id,
            std::string_view("\"")}) {
        if (!rest.starts_with(part)) return false;
        rest.remove_prefix(part.size());
      }
      return true;
    };
    if (starts("reply")) return;
    if (starts("err")) {
      auto at = body.find(R"("error":")");
      std::string_view text = at == body.npos ? body : body.substr(at + 9);
      t.fail(1, "err envelope: " + std::string(text.substr(0, text.find('"'))));
      return;
    }
    t.fail(1, "unexpected answer: " + std::string(body.substr(0, 120)));
  }

  int fd_;
  FrameReader reader_;
  std::string head_, tail_, idPrefix_, batch_;
  std::vector<std::string> ids_;
  std::uint64_t seq_ = 0;
  bool anyId_ = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}

// DirectConn is one libcurl easy handle; reusing it keeps its connection alive.
class DirectConn {
 public:
  static base::Result<std::unique_ptr<DirectConn>> Open(const DirectTarget& target,
                                                        const backend::Signer* sign) {
    std::unique_ptr<DirectConn> c(new DirectConn());
    c->easy_ = curl_easy_init();
    if (!c->easy_) return base::Fail(base::MakeError("curl_easy_init failed"));
    c->target_ = &target;
    c->sign_ = sign;
    c->url_ = target.baseURL + target.path;
    CURL* e = c->easy_;
    curl_easy_setopt(e, CURLOPT_URL, c->url_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c->body_);
    if (sign) {
      // The transfer settings the app's engine uses for the same request.
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      if (const char* f = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, f);
      if (const char* d = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, d);
    }
    return c;
  }
  ~DirectConn() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  bool Exchange(int /*k*/, Tally& t, Clock::time_point deadline) {
    body_.clear();
    if (sign_) {
      // Signed afresh per request, as the app does: the timestamp is part of the signature.
      curl_slist_free_all(headers_);
      headers_ = curl_slist_append(nullptr, "Accept: application/json");
      for (const auto& [name, value] : (*sign_)("GET", target_->path, "")) {
        headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
      }
      headers_ = curl_slist_append(headers_, "Expect:");
      headers_ = curl_slist_append(headers_, "Content-Type:");
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    }
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, long(std::max(1, msUntil(deadline))));
    const auto t0 = Clock::now();
    CURLcode rc = curl_easy_perform(easy_);
    if (rc != CURLE_OK) {
      t.fail(1, curl_easy_strerror(rc));
      return rc != CURLE_OPERATION_TIMEDOUT;
    }
    if (t.latencies) t.latencies->push_back((Clock::now() - t0).count());
    ++t.answered;
    long status = 0, version = 0, connects = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
    if (status != 200 || (!target_->expect.empty() && body_ != target_->expect)) {
      t.fail(1, "broker answered " + std::to_string(status) + " " + body_);
    } else if (sign_ && version != CURL_HTTP_VERSION_2_0) {
      t.fail(1, "the broker answered over HTTP version code " + std::to_string(version) +
                    ", not HTTP/2");
    } else if (t.latencies && connects > 0) {
      // Not an error, but the floor would include a handshake: say so.
      t.fail(0, "note: a new connection during the measurement");
    }
    return true;
  }

 private:
  DirectConn() = default;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  const DirectTarget* target_ = nullptr;
  const backend::Signer* sign_ = nullptr;
  std::string url_, body_;
};

// run drives opts.connections workers, each with a connection from open(index).
template <class Conn, class Open>
RunResult run(const RunOptions& opts, Open open, const Hook& atStart, const Hook& atEnd) {
  const int c = std::max(1, opts.connections);
  const int k = std::max(1, opts.pipeline);
  std::atomic<std::int64_t> remaining{opts.requests};
  auto claim = [&]() -> int {
    std::int64_t r = remaining.load();
    while (r > 0) {
      std::int64_t take = std::min<std::int64_t>(r, k);
      if (remaining.compare_exchange_weak(r, r - take)) return static_cast<int>(take);
    }
    return 0;
  };

  struct Worker {
    Tally tally;
    std::vector<std::int64_t> latencies;
    std::int64_t cpuNs = 0;
    Clock::time_point finished;
    bool connected = false;
    // Kept open until after atEnd, so the app's connection threads are still there to be read.
    std::unique_ptr<Conn> conn;
  };
  std::vector<Worker> workers(static_cast<std::size_t>(c));
  std::latch warmed(c), go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < c; ++i) {
    threads.emplace_back([&, i] {
      Worker& w = workers[static_cast<std::size_t>(i)];
      w.latencies.reserve(static_cast<std::size_t>(opts.requests / c + k + 16));
      std::unique_ptr<Conn>& conn = w.conn;
      if (auto got = open(i)) {
        conn = std::move(*got);
      } else {
        w.tally.fail(0, got.error().text);
      }
      Tally warm;
      for (int j = 0; conn && j < opts.warmup; ++j) {
        if (!conn->Exchange(1, warm, opts.deadline)) conn.reset();
      }
      if (warm.errors > 0) w.tally.fail(0, "warm-up: " + warm.firstError);
      w.connected = conn != nullptr;
      warmed.count_down();
      go.wait();
      const auto cpu0 = ThreadCpuNs();
      w.tally.latencies = &w.latencies;
      while (conn) {
        int n = claim();
        if (n == 0) break;
        if (!conn->Exchange(n, w.tally, opts.deadline)) conn.reset();
      }
      w.finished = Clock::now();
      w.cpuNs = ThreadCpuNs() - cpu0;
    });
  }
  warmed.wait();
  if (atStart) atStart();
  const auto t0 = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  if (atEnd) atEnd();

  RunResult r;
  Clock::time_point end = t0;
  for (auto& w : workers) {
    r.answered += w.tally.answered;
    r.errors += w.tally.errors;
    if (r.firstError.empty()) r.firstError = w.tally.firstError;
    r.connected += w.connected ? 1 : 0;
    r.loadCpuNs += w.cpuNs;
    r.latencyNs.insert(r.latencyNs.end(), w.latencies.begin(), w.latencies.end());
    end = std::max(end, w.finished);
  }
  // Requests no connection was left to send are failures too.
  r.errors += std::max<std::int64_t>(0, remaining.load());
  if (remaining.load() > 0 && r.firstError.empty()) r.firstError = "no connection left";
  r.seconds = std::chrono::duration<double>(end - t0).count();
  return r;
}

// Dialer opens the connections of a large run one at a time and numbers them in the order the app
// accepts them (one listener, accepted first come first served).
class Dialer {
 public:
  Dialer(std::string socket, int loops) : socket_(std::move(socket)), loops_(std::max(1, loops)) {}

  // Dial returns a connection and its number; with sameLoopAs, one the app gives to the same loop
  // as connection sameLoopAs, the ones dialled in between closed at once.
  base::Result<std::pair<int, std::int64_t>> Dial(std::optional<std::int64_t> sameLoopAs) {
    std::lock_guard lock(mu_);
    for (;;) {
      auto fd = ConnectUnix(socket_);
      if (!fd) return base::Fail(fd.error());
      const std::int64_t n = next_++;
      if (!sameLoopAs || (n - *sameLoopAs) % loops_ == 0) return std::pair{*fd, n};
      ::close(*fd);
    }
  }

 private:
  std::mutex mu_;
  std::string socket_;
  int loops_;
  std::int64_t next_ = 0;
};

// largeCall sends one request frame on fd and waits for the answer frame or the end of the
// connection, and says which: the start of the answer, or the error that ended the wait.
std::string largeCall(int fd, std::string_view frame, Clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (auto st = writeAll(fd, frame, deadline); !st) return "write: " + st.error().text;
  FrameReader reader(fd);
  auto body = reader.Next(deadline);
  if (!body) return "read: " + body.error().text;
  return std::string(body->substr(0, 60));
}

}  // namespace

LargeResult RunLarge(const std::string& socket, const LargeOptions& opts, const Hook& atStart,
                     const Hook& atEnd) {
  LargeResult out;
  RunResult& r = out.fast;
  auto failAll = [&](std::string why) {
    r.errors = opts.calls;
    r.firstError = std::move(why);
    return out;
  };
  auto largeFrame = ipc::EncodeFrame(ipc::Envelope{
      .Type = std::string(ipc::kTypeReq), .ReqID = "large", .Method = opts.largeMethod});
  if (!largeFrame) return failAll(largeFrame.error().text);

  Dialer dialer(socket, opts.loops);
  auto first = dialer.Dial(std::nullopt);
  if (!first) return failAll(first.error().text);
  const std::int64_t fastNumber = first->second;
  auto fast = IpcConn::Adopt(first->first, 0, opts.fastMethod, opts.fastPayload, false);
  if (!fast) return failAll(fast.error().text);
  std::unique_ptr<IpcConn> conn = std::move(*fast);
  Tally warm;
  for (int i = 0; conn && i < opts.warmup; ++i) {
    if (!conn->Exchange(1, warm, opts.deadline)) conn.reset();
  }
  if (!conn) return failAll("warm-up: " + warm.firstError);

  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<std::int64_t> largeCalls{0};
  std::latch firstLarge(1);
  std::string largeEnded;
  std::thread large;
  if (opts.largeMethod.empty()) {
    firstLarge.count_down();  // the baseline: no large calls
  } else {
    large = std::thread([&] {
      bool counted = false;
      for (bool first = true; !stop.load(); first = false) {
        auto c = dialer.Dial(fastNumber);
        std::string ended = c ? largeCall(c->first, *largeFrame, opts.deadline) : c.error().text;
        if (c) ::close(c->first);
        if (measuring.load()) {
          if (!counted) largeEnded = ended;
          counted = true;
          largeCalls.fetch_add(1);
        }
        if (first) firstLarge.count_down();
        if (!c || Clock::now() >= opts.deadline) break;
      }
    });
  }
  // The first large answer has come and gone: the broker, the engine and the pool are warm.
  firstLarge.wait();
  measuring.store(true);

  if (atStart) atStart();
  Tally t;
  t.latencies = &r.latencyNs;
  r.latencyNs.reserve(static_cast<std::size_t>(opts.calls));
  out.scheduledNs.reserve(static_cast<std::size_t>(opts.calls));
  const auto cpu0 = ThreadCpuNs();
  const auto t0 = Clock::now();
  std::int64_t i = 0;
  for (; conn && i < opts.calls; ++i) {
    const auto due = t0 + i * opts.interval;
    std::this_thread::sleep_until(due);
    if (!conn->Exchange(1, t, opts.deadline)) {
      conn.reset();
      ++i;
      break;
    }
    out.scheduledNs.push_back((Clock::now() - due).count());
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.loadCpuNs = ThreadCpuNs() - cpu0;
  if (atEnd) atEnd();
  stop.store(true);
  if (large.joinable()) large.join();

  r.answered = t.answered;
  r.errors = t.errors + (opts.calls - i);
  r.firstError = t.firstError;
  r.connected = conn ? 1 : 0;
  out.largeCalls = largeCalls.load();
  out.largeEnded = largeEnded;
  return out;
}

RunResult RunIpc(const std::string& socket, const std::string& method, const std::string& payload,
                 bool anyId, const RunOptions& opts, const Hook& atStart, const Hook& atEnd) {
  return run<IpcConn>(
      opts, [&](int i) { return IpcConn::Open(socket, i, method, payload, anyId); }, atStart,
      atEnd);
}

RunResult RunDirect(const DirectTarget& target, const RunOptions& opts, const Hook& atStart,
                    const Hook& atEnd) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  RunOptions o = opts;
  o.pipeline = 1;
  std::optional<backend::Signer> sign;
  if (!target.identity.empty()) {
    auto s = backend::NewSigner(target.identity);
    if (!s) {
      RunResult r;
      r.errors = opts.requests;
      r.firstError = "identity: " + s.error().text;
      return r;
    }
    sign = std::move(*s);
  }
  return run<DirectConn>(
      o, [&](int) { return DirectConn::Open(target, sign ? &*sign : nullptr); }, atStart, atEnd);
}

}  // namespace tellwyn::load
