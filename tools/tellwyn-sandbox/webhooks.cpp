/*
 * Turns events into stored delivery records and signed POSTs. PlanDeliveries writes a pending
 * record for each hook and returns jobs that carry their own copies of the url, secret and body,
 * so sending needs no access to the state document. Push queues the jobs; the worker in run takes
 * them one at a time, has pin_ choose the address, calls Post and passes each outcome to record_.
 * RecordAttempt finds the record again by caller and delivery id. mu_ guards only queue_ and busy_
 * and is not held while resolving, posting or recording, so Push need not wait for a slow
 * receiver.
 */
#include "webhooks.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <memory>

#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out(2 * n + 1, '\0');  // sodium_bin2hex ends the text with a NUL
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

}  // namespace

// The pieces are fed in one after another, which equals signing their concatenation: timestamp
// "1700000000" and body "{}" sign "1700000000.{}". The secret's text is the key as it stands; a
// "whsec_" prefix is not stripped and the hex is not decoded.
std::string WebhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(timestamp.data()),
                                timestamp.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>("."), 1);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  return "v1=" + hex(mac, sizeof mac);
}

std::string NewSecret() {
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  return "whsec_" + hex(raw, sizeof raw);
}

std::vector<Job> PlanDeliveries(Doc& state, const std::vector<Event>& events, std::int64_t now) {
  auto& a = state.GetAllocator();
  std::vector<Job> jobs;
  for (const Event& e : events) {
    Value& acct = Account(state, e.caller);
    // These pointers reach into acct. The loop below grows only seq and deliveries, which Account
    // creates and CheckState requires, so the hooks stay where they are.
    std::vector<std::pair<std::string, const Value*>> hooks;  // owner, hook
    // An onlyHook other than "agent" or "account" restricts nothing: an event whose agent has a
    // hook then yields two jobs if the account has one too, with one evt id and two dlv ids.
    if (e.onlyHook != "agent" && !IsNull(acct, "webhook"))
      hooks.emplace_back("account", Find(acct, "webhook"));
    if (e.onlyHook != "account" && !e.agentId.empty()) {
      if (const Value* h = Find(Member(acct, "agentHooks", a), e.agentId))
        hooks.emplace_back("agent", h);
    }
    // One event is one id wherever it goes, so a receiver that gets both the account's and the
    // agent's copy can tell they are the same; each delivery has an id of its own beside it.
    std::string eventId = hooks.empty() ? std::string() : NewId(acct, "evt", a);
    for (const auto& [owner, hook] : hooks) {
      std::string id = NewId(acct, "dlv", a);
      std::string url = Text(*hook, "url");
      auto data = Parse(e.data, kMaxStateDepth);
      // Data that does not parse is sent as null. Parsed data is deep-copied into the state's
      // allocator, because the payload is stored in the state and outlives the parsed document.
      Value payload = Builder(a)
                          .S("id", eventId)
                          .S("type", e.type)
                          .S("createdAt", Iso(now))
                          .SOrNull("agentId", e.agentId)
                          .V("data", data ? Value(*data, a) : Value())
                          .Done();
      // The body must be written out before payload is moved into the record below. Retries reuse
      // this text, so their body bytes are identical.
      Job job{e.caller,
              id,
              eventId,
              url,
              Text(*hook, "secret"),
              e.type,
              Write(payload),
              static_cast<int>(Int(*hook, "timeout", 10))};
      Value d = Builder(a)
                    .S("id", id)
                    .S("eventId", eventId)
                    .S("event", e.type)
                    .S("url", url)
                    .S("hook", owner)
                    .SOrNull("agentId", e.agentId)
                    .S("status", "pending")
                    .Null("statusCode")
                    .V("attempts", Value(rapidjson::kArrayType))
                    .S("createdAt", Iso(now))
                    .V("payload", std::move(payload))
                    .Done();
      Member(acct, "deliveries", a).AddMember(Str(id, a), d, a);
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

void RecordAttempt(Doc& state, const Job& job, const Attempt& at, bool final, std::int64_t now) {
  auto& a = state.GetAllocator();
  // Looked up with Find, not Account, so that a late result does not recreate an account that is
  // gone.
  Value* accounts = Find(state, "accounts");
  Value* acct = accounts ? Find(*accounts, job.caller) : nullptr;
  Value* deliveries = acct ? Find(*acct, "deliveries") : nullptr;
  Value* d = deliveries ? Find(*deliveries, job.deliveryId) : nullptr;
  if (!d) return;  // reset or reseeded meanwhile
  Value entry = Builder(a).S("at", Iso(now)).I("latencyMs", at.latencyMs).Done();
  // Status 0 means no answer came and is stored as null.
  Set(entry, "statusCode", at.status ? Value(at.status) : Value(), a);
  if (!at.error.empty()) SetStr(entry, "error", at.error, a);
  Member(*d, "attempts", a).PushBack(entry, a);
  Set(*d, "statusCode", at.status ? Value(at.status) : Value(), a);
  bool ok = at.status >= 200 && at.status < 300;
  // A 500 on a first, non-final attempt leaves the delivery "pending"; a 2xx settles it at once.
  // Post sets an error text only when no answer came, so a final 500 shows its statusCode without
  // an error.
  if (final || ok) SetStr(*d, "status", ok ? "delivered" : "failed", a);
  if (final && !ok && !at.error.empty()) SetStr(*d, "error", at.error, a);
}

Attempt Post(const Job& job, const Target& to, std::int64_t unixNow) {
  auto start = std::chrono::steady_clock::now();
  const WebhookUrl& u = to.url;
  std::unique_ptr<httplib::ClientImpl> cli;
  if (u.scheme == "https") {
    cli = std::make_unique<httplib::SSLClient>(u.host, u.port);
  } else {
    cli = std::make_unique<httplib::ClientImpl>(u.host, u.port);
  }
  // The connection goes to the address that was checked; the name is looked up no second time,
  // where a rebinding name server could answer otherwise. Redirects are not followed (the
  // client's default), so no answer can send the POST elsewhere either.
  cli->set_hostname_addr_map({{u.host, to.ip}});
  // The limit applies to each stage separately, so a whole attempt can last longer than
  // timeoutSeconds.
  cli->set_connection_timeout(job.timeoutSeconds, 0);
  cli->set_read_timeout(job.timeoutSeconds, 0);
  cli->set_write_timeout(job.timeoutSeconds, 0);
  // A colon in the host marks an IPv6 literal, which needs brackets in the Host header. The port
  // is added only when it is not the scheme's default: https on 8443 gets ":8443", on 443 nothing.
  bool v6 = u.host.find(':') != std::string::npos;
  bool defaultPort = u.port == (u.scheme == "https" ? 443 : 80);
  std::string host =
      (v6 ? "[" + u.host + "]" : u.host) + (defaultPort ? "" : ":" + std::to_string(u.port));
  // The header and the signature must use the same text. A retry calls Post with a fresh time, so
  // both change while the delivery id stays.
  std::string ts = std::to_string(unixNow);
  httplib::Headers h = {{"Host", host},
                        {"X-Tellwyn-Event", job.type},
                        {"X-Tellwyn-Delivery", job.deliveryId},
                        {"X-Tellwyn-Event-Id", job.eventId},
                        {"X-Tellwyn-Timestamp", ts},
                        {"X-Tellwyn-Signature", WebhookSignature(job.secret, ts, job.body)},
                        {"User-Agent", "tellwyn-sandbox-webhooks"}};
  auto res = cli->Post(u.path, h, job.body, "application/json");
  Attempt a;
  a.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  if (!res) {
    a.error = httplib::to_string(res.error());
  } else {
    a.status = res->status;
  }
  return a;
}

// worker_ is declared last, so the thread starts once the other members exist and is joined before
// they are destroyed.
Deliverer::Deliverer(Recorder record, Clock wall, Pin pin)
    : record_(std::move(record)),
      wall_(std::move(wall)),
      pin_(std::move(pin)),
      worker_([this](std::stop_token st) { run(st); }) {}

// The jthread's own destructor joins after this body, so destruction waits for the job in hand and
// those still queued.
Deliverer::~Deliverer() {
  worker_.request_stop();
  cv_.notify_all();
}

void Deliverer::Push(std::vector<Job> jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (Job& j : jobs) queue_.push_back(std::move(j));
  }
  // The worker and Idle callers wait on the same condition; waking just one could pick an Idle
  // caller and leave the worker asleep.
  cv_.notify_all();
}

void Deliverer::Idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void Deliverer::run(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // After a stop request this still returns true while jobs remain, so the queue is drained,
      // with one attempt for each job.
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the lock that removed the job, so Idle cannot see an empty queue and busy_ at
      // 0 while a job is in hand.
      ++busy_;
    }
    // Resolved once per delivery: its retries go to the same address.
    auto to = pin_(job.url);
    if (!to) record_(job, Attempt{0, to.error().text, 0}, true);
    for (int n = 1; to && n <= kMaxAttempts; ++n) {
      Attempt a = Post(job, *to, wall_());
      // Other answers are final at once: 404 is not retried, 503 is.
      bool retry = a.status == 0 || a.status == 429 || a.status >= 500;
      bool final = !retry || n == kMaxAttempts || stop.stop_requested();
      record_(job, a, final);
      if (final) break;
      // 0.2 s, then 0.4 s: quick enough for tests, long enough to show the retry.
      std::unique_lock lock(mu_);
      // The constant false keeps a Push from cutting the pause short. A stop request does end it,
      // and the next attempt is then the last.
      cv_.wait_for(lock, stop, std::chrono::milliseconds(200 * n), [] { return false; });
    }
    {
      // Lowered only after the last record_ call, so when Idle returns the outcomes have been
      // reported.
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_all();
  }
}

}  // namespace tellwyn::sandbox
