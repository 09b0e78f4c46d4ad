#include "backend/engine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/text.hpp"

namespace tellwyn::backend {

struct Engine::Job {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Answer answer;
  bool capped = false;
  // The headers of an answer that is not followed any further have ended: a failure from here
  // on is a failure to read the body.
  bool finalHeaders = false;
  long lineStatus = 0;
  bool sawLocation = false;
  std::string location;  // the first Location header's value
  bool sawContentType = false;
  // The answer is a redirect that will be followed: its body is dropped, and after a little of it
  // the transfer stops, as Go's client closes such a body after 2 KiB.
  bool redirect = false;
  std::size_t dropped = 0;
  bool redirectCut = false;
  int localPort = 0;     // of the connection the request went out on; engine thread only
  bool inMulti = false;  // engine thread only

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool aborted = false;
  CURLcode code = CURLE_OK;
};

// Hop is one request of a redirect chain.
struct Engine::Hop {
  std::string method;
  tellwyn::url::URL url;
  bool withBody = false;      // the transfer's body goes along
  bool sendSigned = true;     // the origin-only headers go along
  bool sendSensitive = true;  // Authorization and cookies go along
  long timeoutMs = 0;         // what is left of the overall limit; 0 = none
};

// Pool tracks every socket libcurl opens through the engine, so that the engine thread can close
// idle connections that libcurl would keep until the next transfer starts. A connection is busy
// while a running transfer has sent its request on it (known by its local port), idle from the
// end of its last transfer. Closing means shutdown(2): the peer sees the connection end at once,
// and libcurl finds it dead and releases the descriptor the next time it looks at its cache.
struct Engine::Pool {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int localPort = 0;  // -1: not a TCP socket
    bool used = false;  // has carried a request
    bool idle = false;
    bool closed = false;
    Clock::time_point idleSince{};
  };
  std::map<int, Conn> conns;

  int PortOf(int fd, Conn& c) {
    if (c.localPort == 0) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
      if (a.ss_family == AF_INET) {
        c.localPort = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
      } else if (a.ss_family == AF_INET6) {
        c.localPort = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
      } else {
        c.localPort = -1;
      }
    }
    return c.localPort;
  }
  // Released marks the connection a finished transfer used as idle from now.
  void Released(int port, Clock::time_point now) {
    if (port <= 0) return;
    for (auto& [fd, c] : conns) {
      if (!c.closed && PortOf(fd, c) == port) {
        c.used = true;
        c.idle = true;
        c.idleSince = now;
      }
    }
  }
  // Sweep closes the connections idle for limit or longer and, when trim is set, of the rest all
  // but the kIdleConns most recently used. It returns when the next idle connection will expire.
  std::optional<Clock::time_point> Sweep(const std::set<int>& busyPorts, Clock::time_point now,
                                         std::chrono::milliseconds limit, bool trim) {
    std::vector<std::pair<Clock::time_point, int>> idle;
    for (auto& [fd, c] : conns) {
      if (c.closed) continue;
      int port = PortOf(fd, c);
      if (port > 0 && busyPorts.contains(port)) {
        c.used = true;
        c.idle = false;
        continue;
      }
      if (!c.used) continue;  // still connecting, or the connection of a failed attempt
      if (!c.idle) {
        c.idle = true;
        c.idleSince = now;
      }
      if (now - c.idleSince >= limit) {
        Close(fd, c);
      } else {
        idle.emplace_back(c.idleSince, fd);
      }
    }
    std::sort(idle.begin(), idle.end(), std::greater<>());  // most recently used first
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (trim && i >= kIdleConns) {
        Close(idle[i].second, conns[idle[i].second]);
      } else if (!next || idle[i].first + limit < *next) {
        next = idle[i].first + limit;
      }
    }
    return next;
  }
  bool AnyClosed() const {
    return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c.second.closed; });
  }

 private:
  static void Close(int fd, Conn& c) {
    ::shutdown(fd, SHUT_RDWR);
    c.closed = true;
  }
};

namespace {

using Clock = std::chrono::steady_clock;
// Easy handles kept for reuse: a reset handle is much cheaper than a new one, and its memory is
// warm; beyond this many concurrent requests the spare handles are freed.
constexpr std::size_t kIdleEasy = 64;

bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// kRedirectBodyRead is how much of a followed redirect's body is read before the transfer stops.
constexpr std::size_t kRedirectBodyRead = 2 << 10;

bool followed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* j = static_cast<Engine::Job*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx): forget the earlier one.
    long status = 0;
    if (auto sp = line.find(' '); sp != line.npos) {
      std::string_view code = line.substr(sp + 1);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    j->lineStatus = status;
    j->finalHeaders = false;
    j->sawLocation = false;
    j->location.clear();
    j->sawContentType = false;
    j->answer.contentType.clear();
  } else if (line == "\r\n" || line == "\n") {
    j->redirect = followed(j->lineStatus) && !j->location.empty();
    if (j->lineStatus >= 200 && !j->redirect) j->finalHeaders = true;
  } else if (iequalsPrefix(line, "content-type:")) {
    if (!j->sawContentType) {
      j->sawContentType = true;
      j->answer.contentType = std::string(trimOWS(line.substr(13)));
    }
  } else if (iequalsPrefix(line, "location:")) {
    if (!j->sawLocation) {
      j->sawLocation = true;
      j->location = std::string(trimOWS(line.substr(9)));
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* j = static_cast<Engine::Job*>(ud);
  size_t len = size * n;
  if (j->redirect) {
    j->dropped += len;
    if (j->dropped > kRedirectBodyRead) {
      j->redirectCut = true;
      return 0;
    }
    return len;
  }
  size_t room = kMaxBody - j->answer.body.size();
  if (len > room) {
    // The cap is reached: keep what fits and stop the transfer; Do reports success.
    j->answer.body.Append({data, room});
    j->capped = true;
    return 0;
  }
  j->answer.body.Append({data, len});
  return len;
}

int onPrereq(void* ud, char*, char*, int, int localPort) {
  static_cast<Engine::Job*>(ud)->localPort = localPort;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Engine::Pool*>(ud)->conns[fd] = {};
  return fd;
}

int onCloseSocket(void* ud, curl_socket_t fd) {
  static_cast<Engine::Pool*>(ud)->conns.erase(fd);
  return ::close(fd);
}

// Origin is what decides whether a redirect stays with the broker: scheme, host and port, the
// port filled in from the scheme when the URL has none.
std::string origin(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  std::string host = u.Hostname();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return u.scheme + "://" + host + ":" + port;
}

// domainOrSubdomain is Go's rule for Authorization and cookies on a redirect: they go along only
// to the same host or one of its subdomains.
bool domainOrSubdomain(std::string sub, std::string parent) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(sub);
  lower(parent);
  if (sub == parent) return true;
  if (sub.find(':') != std::string::npos) return false;  // an IPv6 literal has no subdomains
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool sensitiveHeader(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

std::string wireURL(const url::URL& u) { return u.scheme + "://" + u.authority + u.RequestURI(); }

std::string errorText(const Engine::Job& j) {
  if (j.errbuf[0] != '\0') return j.errbuf;
  return curl_easy_strerror(j.code);
}

bool needsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

long seconds(std::chrono::milliseconds d) {
  return std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
}

}  // namespace

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {}

base::Result<std::shared_ptr<Engine>> Engine::Start(EngineOptions opts) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::Fail(curl_easy_strerror(global));
  if (opts.idleConnTimeout <= std::chrono::milliseconds(0)) {
    opts.idleConnTimeout = std::chrono::seconds(90);
  }
  std::shared_ptr<Engine> e(new Engine(std::move(opts)));
  CURLM* multi = curl_multi_init();
  if (!multi) return base::Fail("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(kIdleConns));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  e->multi_ = multi;
  e->thread_ = std::thread([raw = e.get()] { raw->Run(); });
  return e;
}

Engine::~Engine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  for (void* e : idleEasy_) curl_easy_cleanup(static_cast<CURL*>(e));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));  // closes the sockets through pool_
}

void Engine::Post(std::shared_ptr<Job> job, bool abort) {
  {
    std::lock_guard lock(mu_);
    (abort ? aborts_ : adds_).push_back(std::move(job));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void* Engine::TakeEasy() {
  CURL* e = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idleEasy_.empty()) {
      e = static_cast<CURL*>(idleEasy_.back());
      idleEasy_.pop_back();
    }
  }
  // The caller resets the handle so that the engine thread, the one serial stage, does not.
  if (e) {
    curl_easy_reset(e);
    return e;
  }
  return curl_easy_init();
}

void Engine::GiveBackEasy(void* e) {
  {
    std::lock_guard lock(mu_);
    if (idleEasy_.size() < kIdleEasy) {
      idleEasy_.push_back(e);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(e));
}

void Engine::Run() {
  auto* multi = static_cast<CURLM*>(multi_);
  std::map<CURL*, std::shared_ptr<Job>> running;
  // The sweep closes connections by shutdown(2); libcurl lets go of their descriptors only when a
  // transfer starts and prunes its cache (at most once a second). When nothing else runs, a
  // transfer that fails at once (port 0 on the loopback refuses) makes it do that.
  CURL* reap = curl_easy_init();
  bool reaping = false;
  if (reap) {
    curl_easy_setopt(reap, CURLOPT_URL, "http://127.0.0.1:0/");
    curl_easy_setopt(reap, CURLOPT_PROXY, "");
    curl_easy_setopt(reap, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(reap, CURLOPT_MAXAGE_CONN, seconds(opts_.idleConnTimeout));
    curl_easy_setopt(reap, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(reap, CURLOPT_OPENSOCKETDATA, pool_.get());
    curl_easy_setopt(reap, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(reap, CURLOPT_CLOSESOCKETDATA, pool_.get());
  }
  auto lastReap = Clock::now() - std::chrono::seconds(1);

  // finish hands a job back to its caller; the easy handle leaves the multi handle here, on the
  // thread that owns it, because the connection it used stays in the shared pool.
  auto finish = [&](const std::shared_ptr<Job>& j, CURLcode code, bool aborted) {
    if (j->inMulti) {
      curl_multi_remove_handle(multi, j->easy);
      running.erase(j->easy);
      j->inMulti = false;
    }
    pool_->Released(j->localPort, Clock::now());
    long status = 0;
    curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
    GiveBackEasy(j->easy);
    j->easy = nullptr;
    curl_slist_free_all(j->headers);
    j->headers = nullptr;
    {
      std::lock_guard lock(j->mu);
      j->answer.status = status;
      j->code = code;
      j->aborted = aborted;
      j->done = true;
    }
    j->cv.notify_one();  // only the caller in Do waits
  };

  for (;;) {
    std::vector<std::shared_ptr<Job>> adds, aborts;
    bool stop;
    {
      std::lock_guard lock(mu_);
      adds.swap(adds_);
      aborts.swap(aborts_);
      stop = stop_;
    }
    for (auto& j : adds) {
      if (curl_multi_add_handle(multi, j->easy) != CURLM_OK) {
        finish(j, CURLE_FAILED_INIT, false);
        continue;
      }
      j->inMulti = true;
      running.emplace(j->easy, j);
    }
    for (auto& j : aborts) {
      if (j->easy) finish(j, CURLE_ABORTED_BY_CALLBACK, true);  // not finished yet
    }
    // libcurl's cache limit counts connections in use as well as idle ones, so a fixed limit
    // closes a connection on every completion while more transfers run than it allows, and each
    // next request opens a new one. The client talks to one broker host, so the limit follows the
    // transfers: a connection comes back while its own transfer still counts as running, hence
    // running - 1 in use plus 16 idle. Several completions in one pass can leave a few extra idle
    // connections; the sweep below closes them.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(running.size() + kIdleConns) - 1);
    if (stop) {
      while (!running.empty()) finish(running.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
      if (reaping) curl_multi_remove_handle(multi, reap);
      curl_easy_cleanup(reap);
      return;
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      if (easy == reap) {
        curl_multi_remove_handle(multi, reap);
        reaping = false;
        continue;
      }
      auto it = running.find(easy);
      if (it != running.end()) finish(std::shared_ptr<Job>(it->second), code, false);
    }

    const auto now = Clock::now();
    std::set<int> busy;
    for (const auto& [easy, j] : running) {
      if (j->localPort > 0) busy.insert(j->localPort);
    }
    // Extra idle connections are closed once no transfer runs: a transfer that starts before
    // libcurl has pruned a closed connection may still pick it, and then redials (libcurl retries
    // a request on a reused connection that turns out dead), which under load would undo what the
    // cache limit above is for.
    auto next = pool_->Sweep(busy, now, opts_.idleConnTimeout, running.empty());
    long waitMs = 1000;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      waitMs = std::clamp<long>(static_cast<long>(ms), 1, waitMs);
    }
    if (reap && !reaping && pool_->AnyClosed() && now - lastReap >= std::chrono::seconds(1)) {
      if (curl_multi_add_handle(multi, reap) == CURLM_OK) {
        reaping = true;
        lastReap = now;
        continue;  // start it at once
      }
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
}

std::expected<std::shared_ptr<Engine::Job>, TransferError> Engine::RunHop(const base::Context& ctx,
                                                                          const Transfer& t,
                                                                          const Hop& hop) {
  auto proxy = ProxyFor(opts_.proxy, hop.url.scheme, hop.url.host);
  if (!proxy) return std::unexpected(TransferError{proxy.error(), false});

  auto j = std::make_shared<Job>();
  j->easy = static_cast<CURL*>(TakeEasy());
  if (!j->easy) return std::unexpected(TransferError{base::MakeError("curl_easy_init failed")});
  CURL* e = j->easy;
  const std::string url = wireURL(hop.url);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, j->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds(opts_.idleConnTimeout));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // Wait for an HTTP/2 connection in the making rather than open a second one beside it.
  if (hop.url.scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // decided above; libcurl must not read NO_PROXY
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (!opts_.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opts_.caPath.c_str());
  if (hop.timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, hop.timeoutMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, j.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, j.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, j.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, pool_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, pool_.get());

  bool emptyBody = !hop.withBody && needsEmptyBody(hop.method);
  if (hop.withBody || emptyBody) {
    // Like Go, a POST, PUT or PATCH without a body still says Content-Length: 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.withBody ? t.body.size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.withBody ? t.body.data() : "");
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(j->headers, line.c_str())) j->headers = l;
  };
  for (const auto& [name, value] : t.headers) {
    if (!hop.sendSigned &&
        std::find(t.originOnly.begin(), t.originOnly.end(), name) != t.originOnly.end()) {
      continue;
    }
    if (!hop.sendSensitive && sensitiveHeader(name)) continue;
    // libcurl drops "Name: " followed by blanks only; "Name;" sends the header with no value.
    bool blank = value.find_first_not_of(" \t") == std::string::npos;
    add(blank ? name + ";" : name + ": " + value);
  }
  add("Expect:");                       // Go never waits for 100-continue unless asked
  if (emptyBody) add("Content-Type:");  // no form content type for an empty body
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, j->headers);

  Post(j, false);
  base::Registration reg = ctx.OnDone([this, j] { Post(j, true); });
  {
    std::unique_lock lock(j->mu);
    j->cv.wait(lock, [&] { return j->done; });
  }
  reg.Release();

  if (j->aborted) {
    auto err = ctx.Err();
    return std::unexpected(
        TransferError{err ? *err : base::MakeError("transport closed"), j->finalHeaders});
  }
  bool cut = j->code == CURLE_WRITE_ERROR && (j->capped || j->redirectCut);
  if (j->code != CURLE_OK && !cut) {
    return std::unexpected(TransferError{base::MakeError(errorText(*j)), j->finalHeaders});
  }
  return j;
}

std::expected<Answer, TransferError> Engine::Do(const base::Context& ctx, const Transfer& t) {
  if (auto err = ctx.Err()) return std::unexpected(TransferError{*err, false});
  // The overall limit spans the whole chain of redirects.
  std::optional<Clock::time_point> deadline;
  if (t.timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(t.timeoutMs);
  const std::string brokerOrigin = origin(t.url);
  const std::string brokerHost = t.url.Hostname();

  Hop hop{.method = t.method, .url = t.url, .withBody = t.hasBody};
  for (int requests = 1;; ++requests) {
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      hop.timeoutMs = std::max(1L, static_cast<long>(left));
    }
    hop.sendSigned = origin(hop.url) == brokerOrigin;
    hop.sendSensitive = domainOrSubdomain(hop.url.Hostname(), brokerHost);
    auto j = RunHop(ctx, t, hop);
    if (!j) return std::unexpected(j.error());
    if (!(*j)->redirect) return std::move((*j)->answer);

    // Go's rules: the Location is read relative to the request it answers; 301, 302 and 303 turn
    // any method but GET and HEAD into GET without a body, 307 and 308 repeat method and body.
    auto loc = url::ParseURL((*j)->location);
    if (!loc) {
      return std::unexpected(TransferError{
          base::MakeError(fmt::format("failed to parse Location header {}: {}",
                                      base::GoQuote((*j)->location), loc.error().text))});
    }
    if (requests >= kMaxRequests) {
      return std::unexpected(TransferError{base::MakeError("stopped after 10 redirects")});
    }
    long status = (*j)->lineStatus;
    hop.url = url::ResolveReference(hop.url, *loc);
    if (status == 307 || status == 308) {
      hop.withBody = t.hasBody;
    } else {
      hop.withBody = false;
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    }
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return std::unexpected(TransferError{base::MakeError(
          fmt::format("unsupported protocol scheme {}", base::GoQuote(hop.url.scheme)))});
    }
    if (hop.url.host.empty()) {
      return std::unexpected(TransferError{base::MakeError("http: no Host in request URL")});
    }
  }
}

}  // namespace tellwyn::backend
