#include "backend/client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/body.hpp"
#include "backend/client_internal.hpp"
#include "backend/engine.hpp"
#include "backend/header.hpp"
#include "backend/redirect.hpp"
#include "base/text.hpp"
#include "json/json.hpp"
#include "loop/loop.hpp"
#include "url/url.hpp"

namespace tellwyn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultTimeout = 300s;

// HeaderList keeps headers in the order they were first set; setting a name again replaces the
// value in place, as an assignment to Go's http.Header does. A header once marked origin-only
// stays so.
struct HeaderList {
  std::vector<Header> items;
  void Set(std::string name, std::string value, bool originOnly = false) {
    for (auto& h : items) {
      if (h.name == name) {
        h.value = std::move(value);
        h.originOnly = h.originOnly || originOnly;
        return;
      }
    }
    items.push_back({std::move(name), std::move(value), originOnly});
  }
};

// applySig asks the signer for the signature headers over method, decoded path and body, and sets
// them under their canonical names, empty values included. They go to the broker alone, never
// along a redirect to another host, where they could be replayed against the broker.
void applySig(const Client& c, HeaderList& h, std::string_view method, std::string_view path,
              std::string_view body) {
  auto sig = c.sign(method, path, body);
  while (!sig.empty()) {
    auto node = sig.extract(sig.begin());
    CanonicalizeHeaderKey(node.key());
    h.Set(std::move(node.key()), std::move(node.mapped()), true);
  }
}

// callFailed names the call a failure belongs to, as every error of a sent request reads. The
// cause may quote a URL (libcurl's texts, the parser's), whose user information is no one's to see.
base::Error callFailed(std::string_view method, std::string_view path, base::Error cause) {
  cause.text = url::Redact(cause.text);
  return base::Wrap(fmt::format("backend: {} {}", method, path), cause);
}

long timeoutMs(std::chrono::nanoseconds t) {
  if (t == 0ns) t = kDefaultTimeout;
  if (t < 0ns) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  return static_cast<long>(ms);
}

// plainPath says whether path, appended to a base URL as text, can only lengthen its path: it
// starts with '/' and holds no byte that the path encoding would escape ('%', '?', '#', space,
// control and non-ASCII bytes among them).
bool plainPath(std::string_view path) {
  if (!path.empty() && path.front() != '/') return false;
  for (char c : path) {
    if (url::ShouldEscape(static_cast<unsigned char>(c), url::EscapeMode::kPath)) return false;
  }
  return true;
}

// requestURL is the URL of base + path + "?" + query as text, parsed. The parsed base is extended
// in place when that gives the same result; anything else goes through the parser, which also
// phrases any error.
base::Result<url::URL> requestURL(const Client& c, std::string_view path,
                                  const std::string& query) {
  if (c.extendBase && plainPath(path)) {
    url::URL u = c.parsedBase;
    u.path.append(path);
    // Escaping works byte by byte, so a base path that needed its written form keeps needing it.
    if (!u.rawPath.empty()) u.rawPath.append(path);
    u.rawQuery = query;
    return u;
  }
  std::string text = c.baseURL;
  text += path;
  if (!query.empty()) {
    text += '?';
    text += query;
  }
  return url::ParseURL(text);
}

// Prepared is a request ready for the engine, with what its error texts name.
struct Prepared {
  Transfer t;
  std::string path;  // decoded, as the texts and the signature name it
};

// prepare builds the request from r, taking its body: its failures come back as they are, without
// the "backend: " prefix, except for what Go's transport refuses before it sends anything.
base::Result<Prepared> prepare(const Client& c, Request& r) {
  const std::string_view method = r.method;
  const std::map<std::string, std::string>& headers = r.headers;
  std::string body = std::move(r.body);
  const bool hasBody = !base::TrimSpace(body).empty();
  if (!hasBody) body.clear();

  if (!ValidMethod(method)) {
    return base::Fail(fmt::format("net/http: invalid method {}", base::GoQuote(method)));
  }
  auto u = requestURL(c, r.path, url::EncodeQuery(r.query));
  if (!u) return base::Fail(base::MakeError(url::Redact(u.error().text), u.error().cause));

  Prepared p;
  Transfer& t = p.t;
  t.method = std::string(method);
  t.url = std::move(*u);
  t.hasBody = hasBody;
  p.path = t.url.path;

  HeaderList h;
  // Room for all of them at once: the content type, three signature headers and Accept.
  h.items.reserve(5 + headers.size() + c.headers.size());
  if (hasBody) h.Set("Content-Type", "application/json");
  for (const auto& [name, value] : headers) {
    if (!value.empty()) h.Set(CanonicalHeaderKey(name), value);
  }
  applySig(c, h, method, p.path, body);
  h.Set("Accept", "application/json");
  for (const auto& [name, value] : c.headers) {
    if (!value.empty()) h.Set(CanonicalHeaderKey(name), value);
  }
  auto fail = [&](const base::Error& cause) {
    return base::Fail(callFailed(t.method, p.path, cause));
  };
  if (auto st = CheckTarget(t.url); !st) return fail(st.error());
  for (const auto& [name, value, originOnly] : h.items) {
    if (!ValidHeaderName(name)) {
      return fail(base::MakeError(
          fmt::format("net/http: invalid header field name {}", base::GoQuote(name))));
    }
    if (!ValidHeaderValue(value)) {
      return fail(base::MakeError(
          fmt::format("net/http: invalid header field value for {}", base::GoQuote(name))));
    }
  }
  t.headers = std::move(h.items);
  t.timeoutMs = timeoutMs(c.timeout);
  t.body = std::move(body);
  return p;
}

// interpret turns what the engine brought back into the call's answer or error text.
base::Result<std::string> interpret(std::string_view method, std::string_view path,
                                    TransferResult answer) {
  if (!answer) {
    if (answer.error().readingBody)
      return base::Fail(base::Wrap(
          "backend: read body",
          base::MakeError(url::Redact(answer.error().error.text), answer.error().error.cause)));
    return base::Fail(callFailed(method, path, answer.error().error));
  }
  // The answer is kept about once: it becomes one string with room for what is made of it.
  Body& received = answer->body;
  if (answer->status >= 200 && answer->status <= 299) {
    // A large body that is no JSON is wrapped in its own buffer, which needs the room up front.
    std::size_t escaped = received.Whole() ? std::string::npos : EscapedSize(received);
    std::size_t room =
        escaped == std::string::npos ? 0 : escaped + 64 + answer->contentType.size() * 6;
    std::string body = received.Take(room);
    if (base::TrimSpace(body).empty()) return std::string("{}");
    // Checked and compacted in one pass here, at the edge, so that nothing behind it reads the
    // answer again.
    if (auto compact = json::Compact(body)) return std::move(*compact);
    return WrapText(answer->contentType, std::move(body), escaped);
  }
  std::string prefix = fmt::format("backend: {} {} -> {}: ", method, path, answer->status);
  return base::Fail(PrefixTrimmed(prefix, received.Take(received.size() + prefix.size())));
}

// Settings is what the client's requests need of it: what each loop's engine is made with, the
// keys of its locals on the loops, and the pool that makes large answers ready. Shared with the
// requests, which must not keep the client's own loop alive (the last owner of a loop thread must
// not be that thread).
struct Settings {
  EngineOptions opts;
  std::uint64_t engineKey = loop::NextKey();
  std::uint64_t handbackKey = loop::NextKey();
  // Starts a thread only when a large answer first arrives, up to one per core but one: the work
  // is CPU alone, and a core is left to the loops however many large answers arrive. Its tasks
  // hold nothing of the client and reach a loop only through its Handback, so whichever of them
  // goes first, neither touches what the other has let go of.
  std::unique_ptr<loop::WorkPool> pool =
      std::make_unique<loop::WorkPool>(static_cast<int>(std::thread::hardware_concurrency()) - 1);
  internal::InterpretHook hook;  // for tests
};

// engineOn is the client's engine on loop l, made on first use; null if libcurl could not make it.
Engine* engineOn(loop::Loop& l, const Settings& s) {
  return l.Local<Engine>(s.engineKey, [&]() -> std::shared_ptr<Engine> {
    auto e = Engine::New(l, s.opts);
    return e ? std::move(*e) : nullptr;
  });
}

// Handback takes the large answers of one loop to the client's pool and their results back to
// the loop, which it keeps running meanwhile. It is a local of that loop: when the loop ends
// first, the calls still waiting end as the transfers that the loop's end cuts off do, and the
// results that come later are dropped.
class Handback {
 public:
  explicit Handback(loop::Loop& l) : loop_(l), gate_(std::make_shared<Gate>(&l)) {}
  ~Handback() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->loop = nullptr;
    }
    auto waiting = std::move(waiting_);
    for (auto& [id, w] : waiting) {
      w.done(base::Fail(callFailed(w.method, w.path, base::MakeError("transport closed"))));
    }
  }
  Handback(const Handback&) = delete;
  Handback& operator=(const Handback&) = delete;

  // Interpret runs on the loop's thread.
  void Interpret(const Settings& s, std::string method, std::string path, TransferResult answer,
                 Client::Done done) {
    const std::uint64_t id = next_++;
    waiting_.emplace(id, Waiting{std::move(done), method, path});
    loop_.Hold();
    s.pool->Submit([this, gate = gate_, id, hook = s.hook, method = std::move(method),
                    path = std::move(path), answer = std::move(answer)]() mutable {
      if (hook) hook(answer->body.size());
      auto result = interpret(method, path, std::move(answer));
      std::lock_guard lock(gate->mu);
      if (!gate->loop) return;
      // While the gate is open the loop has not begun to end, so this Handback is there when the
      // task runs, on that loop.
      gate->loop->Post(
          [this, id, result = std::move(result)]() mutable { deliver(id, std::move(result)); });
    });
  }

 private:
  struct Gate {
    explicit Gate(loop::Loop* l) : loop(l) {}
    std::mutex mu;
    loop::Loop* loop;  // null once the loop is ending
  };
  struct Waiting {
    Client::Done done;
    std::string method, path;
  };

  void deliver(std::uint64_t id, base::Result<std::string> result) {
    auto w = waiting_.extract(id);
    loop_.Release();
    w.mapped().done(std::move(result));
  }

  loop::Loop& loop_;
  std::shared_ptr<Gate> gate_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  std::uint64_t next_ = 0;
};

}  // namespace

// ClientShared is what every copy of a client's requests needs: the settings the requests share,
// and the client's own loop for callers outside any loop. The own loop ends first, before the
// settings and their pool may: calls on it still waiting for the pool end then, and the pool's
// tasks for it find its Handback gone. Requests on other loops may keep the settings longer.
struct ClientShared {
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();

  // OwnLoop is the client's own loop, started by the first request made outside any loop. The
  // app makes none (its requests run on the loops that read them), so it never pays for the
  // thread, its descriptors or its engine.
  base::Result<loop::Loop*> OwnLoop() {
    std::lock_guard lock(mu_);
    if (!own_) {
      auto t = loop::Thread::Start();
      if (!t) return base::Fail(t.error());
      own_ = std::move(*t);
    }
    return &own_->loop();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<loop::Thread> own_;
};

void Client::Start(Request r, Done done) const {
  auto p = prepare(*this, r);
  if (!p) {
    done(base::Fail(p.error()));
    return;
  }
  loop::Loop* on = r.loop;
  if (!on) {
    auto own = shared->OwnLoop();
    if (!own) {
      done(base::Fail(callFailed(p->t.method, p->path, own.error())));
      return;
    }
    on = *own;
  }
  auto run = [settings = std::shared_ptr<const Settings>(shared->settings), on,
              ctx = std::move(r.ctx), deadline = r.deadline, p = std::move(*p),
              done = std::move(done)]() mutable {
    Engine* engine = engineOn(*on, *settings);
    if (!engine) {
      done(base::Fail(callFailed(p.t.method, p.path, base::MakeError("curl_multi_init failed"))));
      return;
    }
    std::string m = p.t.method;
    engine->Start(ctx, deadline, std::move(p.t),
                  [settings = std::move(settings), on, m = std::move(m), path = std::move(p.path),
                   done = std::move(done)](TransferResult r) mutable {
                    const std::size_t size = r ? r->body.size() : 0;
                    if (size > kLargeAnswer) {
                      on->Local<Handback>(settings->handbackKey,
                                          [on] { return std::make_shared<Handback>(*on); })
                          ->Interpret(*settings, std::move(m), std::move(path), std::move(r),
                                      std::move(done));
                      return;
                    }
                    if (settings->hook && r) settings->hook(size);
                    done(interpret(m, path, std::move(r)));
                  });
  };
  if (r.loop) {
    run();
  } else {
    on->Post(std::move(run));
  }
}

base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method,
                                     std::string_view path,
                                     const std::map<std::string, std::string>& query,
                                     const std::map<std::string, std::string>& hdrs,
                                     std::string_view body) const {
  std::promise<base::Result<std::string>> answered;
  auto answer = answered.get_future();
  Start({.ctx = ctx,
         .method = method,
         .path = path,
         .query = query,
         .headers = hdrs,
         .body = std::string(body)},
        [&answered](base::Result<std::string> r) { answered.set_value(std::move(r)); });
  return answer.get();
}

base::Result<std::shared_ptr<const Client>> New(Config cfg) {
  std::string base = std::move(cfg.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return base::Fail("backend: BaseURL is required");
  auto parsed = url::ParseURL(base);
  if (!parsed) {
    return base::Fail(url::Redact(
        fmt::format("backend: bad BaseURL {}: {}", base::GoQuote(base), parsed.error().text)));
  }

  auto shared = std::make_shared<ClientShared>();
  EngineOptions& opts = shared->settings->opts;
  if (const char* f = std::getenv("SSL_CERT_FILE")) opts.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) opts.caPath = d;
  opts.proxy = ProxyConfigFromEnv([](const char* name) { return std::getenv(name); });
  if (cfg.IdleConnTimeout > std::chrono::nanoseconds(0)) {
    opts.idleConnTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg.IdleConnTimeout);
  }
  if (!cfg.Sign) return base::Fail("backend: managed adapter requires a Signer");
  auto c = std::make_shared<Client>();
  // A query or fragment in the base would take in whatever Do appends, an opaque URL has no path
  // to extend, and "//" appended to an empty path with no authority before it would start one:
  // such a base is parsed again with each request's path.
  c->extendBase = base.find_first_of("?#") == std::string::npos && parsed->opaque.empty() &&
                  (!parsed->path.empty() || base.find("://") != std::string::npos);
  c->parsedBase = std::move(*parsed);
  c->baseURL = std::move(base);
  c->headers = std::move(cfg.Headers);
  c->shared = std::move(shared);
  c->sign = std::move(cfg.Sign);
  c->timeout = cfg.Timeout;
  return std::shared_ptr<const Client>(std::move(c));
}

namespace internal {

void SetInterpretHook(const Client& c, InterpretHook hook) {
  c.shared->settings->hook = std::move(hook);
}

}  // namespace internal

}  // namespace tellwyn::backend
