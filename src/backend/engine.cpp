#include "backend/engine.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/text.hpp"

namespace tellwyn::backend {

struct Engine::Job {
  CURL* easy = nullptr;
  // The request's header lines, each ended by a NUL, in one buffer, and the list libcurl reads
  // them through (it only reads it, during the transfer): no allocation per line as with
  // curl_slist_append, and the engine keeps the room of both for the next request.
  std::string headerText;
  std::vector<curl_slist> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpAnswer answer;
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
  int localPort = 0;  // of the connection the request went out on
};

// Exchange is one call's chain of requests, from Start to its one call of done.
struct Engine::Exchange : std::enable_shared_from_this<Exchange> {
  Transfer t;
  Done done;
  base::Context ctx;
  std::optional<base::Clock::time_point> overall;  // the transfer's own limit, across redirects
  Hop hop;
  Job job;
  bool running = false;       // job.easy is in the multi handle
  std::size_t runningAt = 0;  // its place in running_ while it runs
  loop::TimerId deadline;
  base::Registration watch;  // on ctx
  bool finished = false;
};

namespace {

using Clock = std::chrono::steady_clock;
// Easy handles kept for reuse: a reset handle is much cheaper than a new one, and its memory is
// warm; beyond this many concurrent requests the spare handles are freed.
constexpr std::size_t kIdleEasy = 64;

bool startsWithFold(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && base::EqualFoldAscii(line.substr(0, name.size()), name);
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
    j->redirect = Followed(j->lineStatus, j->location);
    if (j->lineStatus >= 200 && !j->redirect) j->finalHeaders = true;
  } else if (startsWithFold(line, "content-type:")) {
    if (!j->sawContentType) {
      j->sawContentType = true;
      j->answer.contentType = std::string(trimOWS(line.substr(13)));
    }
  } else if (startsWithFold(line, "location:")) {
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
  static_cast<Pool*>(ud)->Opened(fd);
  return fd;
}

int onCloseSocket(void* ud, curl_socket_t fd) {
  static_cast<Pool*>(ud)->Closed(fd);
  return ::close(fd);
}

// wireURL puts u as libcurl is to send it into out, whose room is kept from one request to the
// next (libcurl copies the URL it is given).
void wireURL(std::string& out, const url::URL& u) {
  out.clear();
  out.append(u.scheme).append("://").append(u.authority).append(u.RequestURI());
}

bool needsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

long seconds(std::chrono::milliseconds d) {
  return std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count()));
}

// hopTimeoutMs is what is left of the overall limit for the next request of a chain; 0 = none.
long hopTimeoutMs(const std::optional<Clock::time_point>& overall) {
  if (!overall) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*overall - Clock::now()).count();
  return std::max(1L, static_cast<long>(left));
}

// bindJob points the handle's callbacks at j, and the handle itself at its exchange.
void bindJob(Engine::Job& j, Engine::Exchange* x) {
  CURL* e = j.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, j.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &j);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &j);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &j);
}

// setTarget says where the request goes and how long it may take; urlRoom is the engine's room
// for the URL's text.
void setTarget(CURL* e, std::string& urlRoom, const url::URL& u, const Proxy& proxy,
               long timeoutMs) {
  wireURL(urlRoom, u);
  curl_easy_setopt(e, CURLOPT_URL, urlRoom.c_str());
  // Wait for an HTTP/2 connection in the making rather than open a second one beside it.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, u.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
  // Apart from the URL, so that no libcurl text about the proxy can quote them; null clears what
  // the handle's last request set.
  curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.hasUser ? proxy.user.c_str() : nullptr);
  curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.hasUser ? proxy.password.c_str() : nullptr);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeoutMs);  // 0: none
}

// setMethodAndBody sets the hop's method and, when it goes along, body; it returns whether the
// request says it has an empty body.
bool setMethodAndBody(CURL* e, const Hop& hop, const std::string& body) {
  // The handle may come from a request with another method: first back to a plain GET with no
  // body (POSTFIELDS last set to nothing would itself mean a POST, so GET comes after it).
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const bool emptyBody = !hop.withBody && needsEmptyBody(hop.method);
  if (hop.withBody || emptyBody) {
    // Like Go, a POST, PUT or PATCH without a body still says Content-Length: 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.withBody ? body.size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.withBody ? body.data() : "");
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return emptyBody;
}

// setHeaders writes the header lines that go along on this hop into j's room and hands libcurl
// the list over them.
void setHeaders(Engine::Job& j, const std::vector<Header>& headers, const Hop& hop,
                bool emptyBody) {
  std::size_t room = 32;  // the fixed lines below
  for (const auto& h : headers) room += h.name.size() + h.value.size() + 3;
  j.headerText.reserve(room);
  std::size_t lines = 0;
  auto add = [&](std::string_view name, std::string_view sep, std::string_view value) {
    j.headerText.append(name).append(sep).append(value).push_back('\0');
    ++lines;
  };
  for (const auto& [name, value, originOnly] : headers) {
    if (!hop.sendSigned && originOnly) continue;
    if (!hop.sendSensitive && SensitiveHeader(name)) continue;
    // libcurl drops "Name: " followed by blanks only; "Name;" sends the header with no value.
    bool blank = value.find_first_not_of(" \t") == std::string::npos;
    if (blank) {
      add(name, ";", "");
    } else {
      add(name, ": ", value);
    }
  }
  add("Expect:", "", "");                       // Go never waits for 100-continue unless asked
  if (emptyBody) add("Content-Type:", "", "");  // no form content type for an empty body
  // Linked only now that the text no longer moves.
  j.headers.resize(lines);
  char* line = j.headerText.data();
  for (std::size_t i = 0; i < lines; ++i) {
    j.headers[i] = {line, i + 1 < lines ? &j.headers[i + 1] : nullptr};
    line += std::strlen(line) + 1;
  }
  curl_easy_setopt(j.easy, CURLOPT_HTTPHEADER, j.headers.data());
}

}  // namespace

Engine::Engine(loop::Loop& l, EngineOptions opts, void* multi)
    : loop_(l), opts_(std::move(opts)), pool_(opts_.idle), multi_(multi) {}

base::Result<std::shared_ptr<Engine>> Engine::New(loop::Loop& l, EngineOptions opts) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::Fail(curl_easy_strerror(global));
  if (opts.idleConnTimeout <= std::chrono::milliseconds(0)) {
    opts.idleConnTimeout = std::chrono::seconds(90);
  }
  if (!opts.idle) opts.idle = std::make_shared<IdleConns>();
  CURLM* multi = curl_multi_init();
  if (!multi) return base::Fail("curl_multi_init failed");
  std::shared_ptr<Engine> e(new Engine(l, std::move(opts), multi));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(kIdleConns));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, e.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, e.get());

  // The sweep closes connections by shutdown(2); libcurl lets go of their descriptors only when a
  // transfer starts and prunes its cache (at most once a second). When nothing else runs, a
  // transfer that fails at once (port 0 on the loopback refuses) makes it do that.
  if (CURL* reap = curl_easy_init()) {
    curl_easy_setopt(reap, CURLOPT_URL, "http://127.0.0.1:0/");
    curl_easy_setopt(reap, CURLOPT_PROXY, "");
    curl_easy_setopt(reap, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(reap, CURLOPT_MAXAGE_CONN, seconds(e->opts_.idleConnTimeout));
    curl_easy_setopt(reap, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(reap, CURLOPT_OPENSOCKETDATA, &e->pool_);
    curl_easy_setopt(reap, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(reap, CURLOPT_CLOSESOCKETDATA, &e->pool_);
    e->reap_ = reap;
  }
  e->lastReap_ = Clock::now() - std::chrono::seconds(1);
  return e;
}

Engine::~Engine() {
  auto* multi = static_cast<CURLM*>(multi_);
  while (!running_.empty()) {
    auto x = running_.back();  // a copy: finishing takes it out of running_
    finish(x, std::unexpected(TransferError{base::MakeError("transport closed"), false}));
  }
  if (reaping_) curl_multi_remove_handle(multi, static_cast<CURL*>(reap_));
  if (reap_) curl_easy_cleanup(static_cast<CURL*>(reap_));
  for (auto& idle : idleEasy_) curl_easy_cleanup(static_cast<CURL*>(idle.easy));
  loop_.Cancel(curlTimer_);
  loop_.Cancel(sweepTimer_);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi);  // closes the sockets through pool_, which outlives this
}

int Engine::onSocket(void*, int s, int what, void* userp, void* socketp) {
  auto* e = static_cast<Engine*>(userp);
  if (what == CURL_POLL_REMOVE) {
    e->loop_.Unwatch(s);
    return 0;
  }
  std::uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  if (socketp != nullptr && e->loop_.Rewatch(s, events)) return 0;
  if (!e->loop_.Watch(s, events, [e, s](std::uint32_t ev) { e->socketReady(s, ev); })) return -1;
  curl_multi_assign(static_cast<CURLM*>(e->multi_), s, e);
  return 0;
}

int Engine::onTimer(void*, long timeoutMs, void* userp) {
  auto* e = static_cast<Engine*>(userp);
  e->loop_.Cancel(e->curlTimer_);
  e->curlTimer_ = {};
  if (timeoutMs < 0) return 0;
  // Never from inside this callback: libcurl asks for its timeout to be run from the loop.
  e->curlTimer_ =
      e->loop_.At(Clock::now() + std::chrono::milliseconds(timeoutMs), [e] { e->timerFired(); });
  return 0;
}

void Engine::socketReady(int s, std::uint32_t events) {
  int flags = 0;
  if (events & EPOLLIN) flags |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
  int active = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), s, flags, &active);
  drain();
}

void Engine::timerFired() {
  curlTimer_ = {};
  int active = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), CURL_SOCKET_TIMEOUT, 0, &active);
  drain();
}

void Engine::drain() {
  auto* multi = static_cast<CURLM*>(multi_);
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode code = m->data.result;
    if (easy == reap_) {
      curl_multi_remove_handle(multi, easy);
      reaping_ = false;
      continue;
    }
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    // A running exchange's handle points at it; a handle is cleared when given back.
    auto* x = reinterpret_cast<Exchange*>(priv);
    if (x && x->running) hopEnded(x->shared_from_this(), code);
  }
}

bool Engine::takeEasy(Job& j) {
  if (!idleEasy_.empty()) {
    IdleEasy& idle = idleEasy_.back();
    j.easy = static_cast<CURL*>(idle.easy);
    j.headerText = std::move(idle.headerText);
    j.headers = std::move(idle.headers);
    j.headerText.clear();
    j.headers.clear();
    idleEasy_.pop_back();
    return true;
  }
  CURL* e = curl_easy_init();
  if (!e) return false;
  // What every request of this engine sends the same way is set once per handle. startHop
  // (setTarget, setMethodAndBody, setHeaders) sets the rest on every request, including each
  // option a previous request may have changed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, seconds(opts_.idleConnTimeout));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // decided per request; libcurl must not read NO_PROXY
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (!opts_.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opts_.caPath.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &pool_);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &pool_);
  // Every running transfer holds a receive buffer of this size. libcurl's 16 KiB default made the
  // loops' heaps creep upward under load as more transfers happened to overlap; broker answers are
  // small JSON, and larger ones only take more reads.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
  j.easy = e;
  return true;
}

void Engine::giveBackEasy(Job& j) {
  if (idleEasy_.size() < kIdleEasy) {
    // libcurl no longer reads the header list: its room serves the handle's next request.
    idleEasy_.push_back({j.easy, std::move(j.headerText), std::move(j.headers)});
  } else {
    curl_easy_cleanup(j.easy);
  }
  j.easy = nullptr;
}

// libcurl's cache limit counts connections in use as well as idle ones, so a fixed limit closes a
// connection on every completion while more transfers run than it allows, and each next request
// opens a new one. The client talks to one broker host, so the limit follows the transfers: a
// connection comes back while its own transfer still counts as running, hence running - 1 in use
// plus 16 idle. Several completions at once can leave a few extra idle connections; the sweep
// closes them.
void Engine::setMaxConnects() {
  curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS,
                    long(running_.size() + kIdleConns) - 1);
}

void Engine::detach(Exchange& x) {
  if (!x.job.easy) return;
  if (x.running) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), x.job.easy);
    // Out of the running list by moving the last one into its place.
    const std::size_t at = x.runningAt;
    if (at + 1 != running_.size()) {
      running_[at] = std::move(running_.back());
      running_[at]->runningAt = at;
    }
    running_.pop_back();
    x.running = false;
    setMaxConnects();
  }
  pool_.Released(x.job.localPort, Clock::now());
  curl_easy_getinfo(x.job.easy, CURLINFO_RESPONSE_CODE, &x.job.answer.status);
  curl_easy_setopt(x.job.easy, CURLOPT_PRIVATE, nullptr);
  giveBackEasy(x.job);
}

void Engine::sweep() {
  const auto now = Clock::now();
  // A sorted list whose room is kept between sweeps: this runs after every transfer.
  std::vector<int>& busy = busyPorts_;
  busy.clear();
  for (const auto& x : running_) {
    if (x->job.localPort > 0) busy.push_back(x->job.localPort);
  }
  std::sort(busy.begin(), busy.end());
  // Extra idle connections are closed once no transfer runs: a transfer that starts before
  // libcurl has pruned a closed connection may still pick it, and then redials (libcurl retries a
  // request on a reused connection that turns out dead), which under load would undo what the
  // cache limit is for.
  auto next = pool_.Sweep(busy, now, opts_.idleConnTimeout, running_.empty());
  loop_.Cancel(sweepTimer_);
  sweepTimer_ = {};
  if (!next && !pool_.AnyClosed()) return;
  auto at = now + std::chrono::seconds(1);
  if (next && *next < at) at = std::max(*next, now + std::chrono::milliseconds(1));
  sweepTimer_ = loop_.At(at, [this] {
    sweepTimer_ = {};
    sweep();
    reap();
  });
}

void Engine::reap() {
  const auto now = Clock::now();
  if (!reap_ || reaping_ || !pool_.AnyClosed() || now - lastReap_ < std::chrono::seconds(1)) {
    return;
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(reap_)) == CURLM_OK) {
    reaping_ = true;
    lastReap_ = now;
  }
}

void Engine::Start(const base::Context& ctx, std::optional<base::Clock::time_point> deadline,
                   Transfer t, Done done) {
  if (auto err = ctx.Err()) {
    done(std::unexpected(TransferError{*err, false}));
    return;
  }
  if (deadline && Clock::now() >= *deadline) {
    done(std::unexpected(TransferError{base::DeadlineExceeded(), false}));
    return;
  }
  auto x = std::make_shared<Exchange>();
  x->done = std::move(done);
  x->ctx = ctx;
  // The overall limit spans the whole chain of redirects.
  if (t.timeoutMs > 0) x->overall = Clock::now() + std::chrono::milliseconds(t.timeoutMs);
  x->hop = Hop{.method = t.method, .url = t.url, .withBody = t.hasBody};
  x->t = std::move(t);
  if (deadline) {
    std::weak_ptr<Exchange> weak = x;
    x->deadline = loop_.At(*deadline, [this, weak] {
      if (auto x = weak.lock()) {
        x->deadline = {};
        abort(x, base::DeadlineExceeded());
      }
    });
  }
  // The caller's context may end on any thread; the abort itself happens here, on the loop. Two
  // pointers fit in the callback's own storage; the exchange outlives the callback, since letting
  // go of the registration waits for a callback that runs.
  x->watch = ctx.OnDone([this, raw = x.get()] {
    loop_.Post([this, weak = raw->weak_from_this()] {
      if (auto x = weak.lock()) abort(x, x->ctx.Err().value_or(base::Canceled()));
    });
  });
  startHop(x);
}

void Engine::abort(const std::shared_ptr<Exchange>& x, base::Error why) {
  if (x->finished) return;
  finish(x, std::unexpected(TransferError{std::move(why), x->job.finalHeaders}));
}

void Engine::finish(const std::shared_ptr<Exchange>& x, TransferResult r) {
  if (x->finished) return;
  x->finished = true;
  detach(*x);
  if (x->deadline) loop_.Cancel(x->deadline);
  x->deadline = {};
  // Released from the loop: a context ending now on another thread only posts an abort, which
  // then finds the exchange finished.
  x->watch.Release();
  Done done = std::move(x->done);
  sweep();
  done(std::move(r));
}

void Engine::startHop(const std::shared_ptr<Exchange>& x) {
  const Hop& hop = x->hop;
  const long timeoutMs = hopTimeoutMs(x->overall);
  auto proxy = ProxyFor(opts_.proxy, hop.url.scheme, hop.url.host);
  if (!proxy) return finish(x, std::unexpected(TransferError{proxy.error(), false}));
  Job& j = x->job;
  j = Job();
  if (!takeEasy(j)) {
    return finish(x, std::unexpected(TransferError{base::MakeError("curl_easy_init failed")}));
  }
  bindJob(j, x.get());
  setTarget(j.easy, url_, hop.url, *proxy, timeoutMs);
  const bool emptyBody = setMethodAndBody(j.easy, hop, x->t.body);
  setHeaders(j, x->t.headers, hop, emptyBody);
  run(x);
}

void Engine::run(const std::shared_ptr<Exchange>& x) {
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), x->job.easy) != CURLM_OK) {
    finish(x,
           std::unexpected(TransferError{base::MakeError(curl_easy_strerror(CURLE_FAILED_INIT))}));
    return;
  }
  x->running = true;
  x->runningAt = running_.size();
  running_.push_back(x);
  setMaxConnects();
}

void Engine::hopEnded(const std::shared_ptr<Exchange>& x, int result) {
  const auto code = static_cast<CURLcode>(result);
  Job& j = x->job;
  bool cut = code == CURLE_WRITE_ERROR && (j.capped || j.redirectCut);
  if (code != CURLE_OK && !cut) {
    std::string text = j.errbuf[0] != '\0' ? std::string(j.errbuf) : curl_easy_strerror(code);
    finish(x, std::unexpected(TransferError{base::MakeError(std::move(text)), j.finalHeaders}));
    return;
  }
  detach(*x);  // fills in the status
  if (!j.redirect) {
    finish(x, std::move(j.answer));
    return;
  }
  auto next = NextHop(x->hop, j.lineStatus, j.location, x->t.url, x->t.hasBody);
  if (!next) return finish(x, std::unexpected(TransferError{std::move(next.error())}));
  x->hop = std::move(*next);
  startHop(x);
}

}  // namespace tellwyn::backend
