#include "backend/engine.hpp"

#include <curl/curl.h>

#include <cstdlib>

namespace tellwyn::backend {

struct Engine::Job {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Answer answer;
  bool capped = false;
  // The headers of the answer that is not followed any further have ended: a failure from here
  // on is a failure to read the body.
  bool finalHeaders = false;
  long lineStatus = 0;
  bool sawLocation = false;
  bool sawContentType = false;
  bool inMulti = false;  // engine thread only

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool aborted = false;
  CURLcode code = CURLE_OK;
};

namespace {

constexpr long kIdleConns = 16;  // idle broker connections kept for reuse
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

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* j = static_cast<Engine::Job*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx or a followed redirect): forget the earlier one.
    auto sp = line.find(' ');
    j->lineStatus = sp == line.npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
    j->finalHeaders = false;
    j->sawLocation = false;
    j->sawContentType = false;
    j->answer.contentType.clear();
  } else if (line == "\r\n" || line == "\n") {
    bool redirect =
        j->lineStatus >= 300 && j->lineStatus < 400 && j->lineStatus != 304 && j->sawLocation;
    if (j->lineStatus >= 200 && !redirect) j->finalHeaders = true;
  } else if (iequalsPrefix(line, "content-type:")) {
    if (!j->sawContentType) {
      j->sawContentType = true;
      j->answer.contentType = std::string(trimOWS(line.substr(13)));
    }
  } else if (iequalsPrefix(line, "location:")) {
    j->sawLocation = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* j = static_cast<Engine::Job*>(ud);
  size_t len = size * n;
  size_t room = kMaxBody - j->answer.body.size();
  if (len > room) {
    // The cap is reached: keep what fits and stop the transfer; Do reports success.
    j->answer.body.append(data, room);
    j->capped = true;
    return 0;
  }
  j->answer.body.append(data, len);
  return len;
}

std::string errorText(const Engine::Job& j) {
  if (j.code == CURLE_TOO_MANY_REDIRECTS) return "stopped after 10 redirects";
  if (j.errbuf[0] != '\0') return j.errbuf;
  return curl_easy_strerror(j.code);
}

bool needsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {}

base::Result<std::shared_ptr<Engine>> Engine::Start(EngineOptions opts) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return base::Fail(curl_easy_strerror(global));
  std::shared_ptr<Engine> e(new Engine(std::move(opts)));
  CURLM* multi = curl_multi_init();
  if (!multi) return base::Fail("curl_multi_init failed");
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConns);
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
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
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
  // finish hands a job back to its caller; the easy handle leaves the multi handle here, on the
  // thread that owns it, because the connection it used stays in the shared pool.
  auto finish = [&](const std::shared_ptr<Job>& j, CURLcode code, bool aborted) {
    if (j->inMulti) {
      curl_multi_remove_handle(multi, j->easy);
      running.erase(j->easy);
      j->inMulti = false;
    }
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
    // connections; each later completion closes one of them.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(running.size()) + kIdleConns - 1);
    if (stop) {
      while (!running.empty()) finish(running.begin()->second, CURLE_ABORTED_BY_CALLBACK, true);
      return;
    }
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      auto it = running.find(easy);
      if (it != running.end()) finish(std::shared_ptr<Job>(it->second), code, false);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

std::expected<Answer, TransferError> Engine::Do(const base::Context& ctx, const Transfer& t) {
  if (auto err = ctx.Err()) return std::unexpected(TransferError{*err, false});
  auto proxy = ProxyFor(opts_.proxy, t.scheme, t.host);
  if (!proxy) return std::unexpected(TransferError{proxy.error(), false});

  auto j = std::make_shared<Job>();
  j->easy = static_cast<CURL*>(TakeEasy());
  if (!j->easy) return std::unexpected(TransferError{base::MakeError("curl_easy_init failed")});
  CURL* e = j->easy;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, j->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // Wait for an HTTP/2 connection in the making rather than open a second one beside it.
  if (t.scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 9L);  // at most 10 requests in one chain
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // decided above; libcurl must not read NO_PROXY
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (!opts_.caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, opts_.caPath.c_str());
  if (t.timeoutMs > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.timeoutMs);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, j.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, j.get());

  bool emptyBody = !t.hasBody && needsEmptyBody(t.method);
  if (t.hasBody || emptyBody) {
    // Like Go, a POST, PUT or PATCH without a body still says Content-Length: 0.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.hasBody ? t.body.size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.hasBody ? t.body.data() : "");
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(j->headers, line.c_str())) j->headers = l;
  };
  for (const auto& [name, value] : t.headers) {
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
  if (j->code == CURLE_OK || (j->code == CURLE_WRITE_ERROR && j->capped)) {
    return std::move(j->answer);
  }
  return std::unexpected(TransferError{base::MakeError(errorText(*j)), j->finalHeaders});
}

}  // namespace tellwyn::backend
