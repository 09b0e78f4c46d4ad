/*
 * Answers signed API requests from one JSON state document and hands the resulting webhook jobs to
 * a Deliverer. Handle checks the signature, matches a route, applies injected faults, validates,
 * and runs the route inside locked(). That function is the common way into the state: under mu it
 * settles, runs a callback, plans deliveries and saves, then pushes the jobs with mu released. The
 * Deliverer's callback takes mu again to record attempts, and an optional ticker thread calls
 * locked() so that time passes without requests. The state lives on Now(), which Advance moves
 * ahead, while signatures are checked against the wall clock.
 */
#include "sandbox.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "admin.hpp"
#include "contract.hpp"
#include "simulator.hpp"
#include "state.hpp"
#include "url/url.hpp"
#include "webhooks.hpp"

namespace tellwyn::sandbox {
namespace {

std::string base64NoPad(const unsigned char* data, std::size_t n) {
  // The encoded length counts the closing NUL, so the buffer is cut back to the text afterwards: a
  // 32-byte digest needs 44 bytes and leaves 43 characters.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// decodeExact decodes unpadded standard base64 into exactly want bytes.
bool decodeExact(std::string_view text, unsigned char* out, std::size_t want) {
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium returns 0 even if it stopped at a character outside the
  // alphabet. Comparing end with the end of the text is what rejects trailing junk, and comparing
  // len rejects input that is too short.
  int rc = sodium_base642bin(out, want, text.data(), text.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return rc == 0 && len == want && end == text.data() + text.size();
}

// unescape resolves the escapes of a path or segment as the app did before signing it. A text
// with an invalid escape, which no client that parses its URL can send, stays as it came.
std::string unescape(std::string_view s) {
  auto decoded = url::PathUnescape(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// pathSegments drops the first character unchecked, so a non-empty path must start with "/". Empty
// segments are kept: "/a//b/" gives "a", "", "b", "". The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    path.remove_prefix(1);  // the leading '/'
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// match fills the placeholders of tmpl from the raw segments of a path, decoding each one only
// after the split, so an escaped "/" stays inside its segment.
bool match(std::string_view tmpl, const std::vector<std::string_view>& raw,
           std::map<std::string, std::string>& params) {
  std::vector<std::string_view> t = pathSegments(tmpl);
  // Equal counts are required, so a trailing slash, which adds an empty segment, keeps a path from
  // matching.
  if (t.size() != raw.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A placeholder must fill its whole segment, as the first and last characters are cut off as
    // braces. Literal segments are compared with the raw text, so an escaped letter in one does
    // not match.
    if (t[i].starts_with('{')) {
      if (raw[i].empty()) return false;
      params[std::string(t[i].substr(1, t[i].size() - 2))] = unescape(raw[i]);
    } else if (t[i] != raw[i]) {
      return false;
    }
  }
  return true;
}

// marker reads one "sandbox:..." magic value into a fault; false for any other text.
bool marker(std::string_view v, Fault& f) {
  if (!v.starts_with("sandbox:")) return false;
  v.remove_prefix(8);
  // f is overwritten even if the rest turns out to be unknown, so callers may use it only when the
  // result is true.
  f = Fault{};
  if (v == "429" || v == "500" || v == "503") {
    f.status = v[0] == '4' ? 429 : v[2] == '0' ? 500 : 503;
    return true;
  }
  if (v == "reset") {
    f.reset = true;
    return true;
  }
  if (v.starts_with("slow=")) {
    v.remove_prefix(5);
    std::int64_t ms = -1;
    // "ms" is tested first because ParseSeconds would take the final "s" as its unit and fail on
    // "250m". So "250ms" gives 250, while "2s" and a bare "2" give 2000.
    if (v.ends_with("ms")) {
      auto s = ParseSeconds(v.substr(0, v.size() - 2));
      ms = s;
    } else if (auto s = ParseSeconds(v); s >= 0) {
      ms = s * 1000;
    }
    if (ms < 0) return false;
    f.status = 0;
    // Capped at 30 s before the cast, so the value fits an int: "slow=5m" is 300000 ms and becomes
    // 30000. Status 0 means that the request is only delayed.
    f.delayMs = static_cast<int>(std::min<std::int64_t>(ms, 30000));
    return true;
  }
  return false;
}

Reply faultReply(const Fault& f) {
  Reply r;
  r.delayMs = f.delayMs;
  r.reset = f.reset;
  r.status = f.status;
  if (f.status == 429) {
    r = Problem(429, "rate limited (sandbox fault)");
    r.headers["Retry-After"] = "1";
  } else if (f.status >= 400) {
    r = Problem(f.status, f.status == 503 ? "service unavailable (sandbox fault)"
                                          : "internal error (sandbox fault)");
  }
  // Problem replaced the whole reply above, so the delay and reset flags are set again here.
  r.delayMs = f.delayMs;
  r.reset = f.reset;
  return r;
}

}  // namespace

std::int64_t WallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

// ParseSeconds reads digits with an optional unit: "90" gives 90, "2m" gives 120 and "1h" gives
// 3600. Other text, including a lone unit or a sign, gives -1.
std::int64_t ParseSeconds(std::string_view s) {
  if (s.empty()) return -1;
  std::int64_t unit = 1;
  switch (s.back()) {
    case 's':
      unit = 1;
      s.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      s.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      s.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      s.remove_suffix(1);
      break;
    default:
      break;
  }
  // Nine digits at most keep stoll from throwing and the product in range: 999999999 days is about
  // 8.6e13 seconds.
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return -1;
  }
  return std::stoll(std::string(s)) * unit;
}

base::Result<std::string> VerifySignature(std::string_view method, std::string_view path,
                                          std::string_view caller, std::string_view timestamp,
                                          std::string_view signature, std::string_view body,
                                          std::int64_t now) {
  // sodium_init may be called again and again; it returns 1 once the library is set up, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return base::Fail(base::MakeError("libsodium failed to initialise"));
  for (auto [name, value] : {std::pair{"X-Karvo-Caller", caller},
                             {"X-Karvo-Timestamp", timestamp},
                             {"X-Karvo-Signature", signature}}) {
    if (value.empty())
      return base::Fail(base::MakeError(std::string("missing ") + name + " header"));
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  if (!decodeExact(caller, pk, sizeof pk)) {
    return base::Fail(
        base::MakeError("X-Karvo-Caller is not an Ed25519 public key in unpadded base64"));
  }
  if (timestamp.empty() || timestamp.size() > 12 ||
      !std::all_of(timestamp.begin(), timestamp.end(),
                   [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
    return base::Fail(base::MakeError("X-Karvo-Timestamp is not a Unix time in seconds"));
  }
  // At most 12 digits got through the check above, so stoll cannot throw here.
  std::int64_t ts = std::stoll(std::string(timestamp));
  // The skew counts in both directions, and a timestamp exactly at the limit still passes.
  if (std::int64_t skew = ts > now ? ts - now : now - ts; skew > kMaxClockSkewSeconds) {
    return base::Fail(base::MakeError(fmt::format(
        "X-Karvo-Timestamp is {} s away from the sandbox's clock (at most {} s allowed)", skew,
        kMaxClockSkewSeconds)));
  }
  unsigned char sig[crypto_sign_BYTES];
  if (!decodeExact(signature, sig, sizeof sig)) {
    return base::Fail(
        base::MakeError("X-Karvo-Signature is not an Ed25519 signature in unpadded base64"));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string message;
  // The signed text is method, path, timestamp and the base64 SHA-256 of the body, joined by
  // newlines with none at the end. Client and sandbox must build it byte for byte alike; an empty
  // body is hashed as zero bytes.
  message.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  message += base64NoPad(digest, sizeof digest);
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0) {
    return base::Fail(base::MakeError(fmt::format(
        "X-Karvo-Signature does not verify for {} {} (method, path, timestamp or body differ "
        "from what was signed)",
        method, path)));
  }
  return std::string(caller);
}

// mu guards state, faults and saveError. The deliverer's and the ticker's callbacks use these
// members, so both must stop before the members go.
struct Sandbox::Inner {
  std::mutex mu;
  Doc state;
  // Atomic because Advance changes it without holding mu.
  std::atomic<std::int64_t> advanced{0};
  std::vector<Fault> faults;
  std::string saveError;  // the last one reported, so a failing disk is not reported per request
  std::mutex listenMu;
  Listen listen;  // under listenMu
  std::unique_ptr<Deliverer> deliverer;
  std::jthread ticker;  // last: stops first
};

// With clockStart set, the clock stands still except for what Advance adds; otherwise it follows
// the wall clock.
std::int64_t Sandbox::Now() {
  std::int64_t base = opts_.clockStart ? *opts_.clockStart : opts_.wall();
  return base + in_->advanced.load();
}

// locked runs fn with mu held. The mutex is not recursive, so fn must not call Save, AddFault,
// ClearFaults or anything else that takes mu, and its result must not point into the state, since
// it is used after the unlock.
template <class Fn>
auto Sandbox::locked(bool mutates, Fn fn) {
  std::unique_lock lock(in_->mu);
  std::vector<Event> events;
  std::int64_t now = Now();
  // Settled before fn, so that fn sees the state as of now; the events of both go into one list
  // for PlanDeliveries.
  Settle(in_->state, now, events);
  auto result = fn(events, now);
  std::vector<Job> jobs = PlanDeliveries(in_->state, events, now);
  // A read that raised no events is not saved. Without this test the ticker would rewrite the file
  // four times a second.
  if ((mutates || !events.empty()) && !opts_.statePath.empty()) {
    SetInt(in_->state, "now", now, in_->state.GetAllocator());
    auto saved = SaveStateFile(in_->state, opts_.statePath);
    std::string err = saved ? "" : saved.error().text;
    if (!err.empty() && err != in_->saveError) {
      std::string line = "tellwyn-sandbox: cannot save the state: " + err + "\n";
      (void)!::write(2, line.data(), line.size());
    }
    // Cleared by a successful save, so the same error is reported again if it returns later.
    in_->saveError = err;
  }
  // Released before Push, because the deliverer's callback needs mu to record an attempt.
  lock.unlock();
  in_->deliverer->Push(std::move(jobs));
  return result;
}

Sandbox::Sandbox(Options opts) : opts_(std::move(opts)), in_(std::make_unique<Inner>()) {
  while (opts_.base.ends_with('/')) opts_.base.pop_back();
  in_->state = EmptyState(opts_.budgetCents);
  in_->deliverer = std::make_unique<Deliverer>(
      [this](const Job& job, const Attempt& a, bool final) {
        std::lock_guard lock(in_->mu);
        RecordAttempt(in_->state, job, a, final, Now());
      },
      opts_.wall,
      [this](const std::string& url) {
        return PinTarget(url, Listening(), opts_.allowRemoteWebhooks, opts_.resolve);
      });
  // Started last, since the ticker's calls to locked() push into the deliverer.
  if (opts_.ticker) {
    in_->ticker = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!st.stop_requested()) {
        std::unique_lock lock(m);
        // The predicate is always false, so the wait ends only after 250 ms or when a stop is
        // requested, which wakes it at once. The local mutex guards nothing; the wait merely needs
        // one.
        cv.wait_for(lock, st, std::chrono::milliseconds(250), [] { return false; });
        if (st.stop_requested()) break;
        // The callback does nothing: the settling and planning around it are the purpose of the
        // tick.
        locked(false, [](std::vector<Event>&, std::int64_t) { return 0; });
      }
    });
  }
}

Sandbox::~Sandbox() {
  // The order matters: the ticker pushes into the deliverer, and the deliverer records into the
  // state. Saving last puts the attempts recorded until then on file.
  if (in_->ticker.joinable()) {
    in_->ticker.request_stop();
    in_->ticker.join();
  }
  in_->deliverer.reset();
  if (!opts_.statePath.empty()) (void)Save();
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Open(Options opts) {
  std::optional<Doc> loaded;
  // Loaded before a Sandbox exists, because the destructor saves: one made ahead of a failed load
  // would write its empty state over the file. A file that is not found means a fresh start, and
  // other errors are returned.
  if (!opts.statePath.empty()) {
    auto doc = LoadStateFile(opts.statePath);
    if (doc) {
      loaded = std::move(*doc);
    } else if (!doc.error().Is(base::Cause::kNotFound)) {
      return base::Fail(doc.error());
    }
  }
  auto sb = std::make_unique<Sandbox>(std::move(opts));
  if (loaded) {
    // The ticker may already be running, so even this first replacement of the state needs the
    // lock.
    std::lock_guard lock(sb->in_->mu);
    sb->in_->state = std::move(*loaded);
  }
  return sb;
}

Reply Sandbox::Handle(const HttpRequest& req) {
  // Tested first, because with an empty base the admin paths would pass the base check below as
  // well.
  if (req.path.starts_with(kAdminPrefix)) {
    return HandleAdmin(*this, req);
  }
  const std::string& base = opts_.base;
  std::string_view path = req.path;
  // The base must be followed by "/": with base "/v1", both "/v1" and "/v10/numbers" get 404. The
  // size test comes first so that the index stays in range.
  if (!path.starts_with(base) || path.size() <= base.size() || path[base.size()] != '/') {
    return Problem(404, fmt::format("no such path: {} (the sandbox serves under {}, and its admin "
                                    "surface under {})",
                                    req.path, base.empty() ? "/" : base, kAdminPrefix));
  }
  auto header = [&](const std::string& name) -> std::string_view {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string decoded = unescape(req.path);
  // The signature covers the decoded path, while routes are matched on the raw one. The wall clock
  // is used and not Now(), so that advancing the sandbox does not make clients' timestamps stale.
  auto caller =
      VerifySignature(req.method, decoded, header("X-Karvo-Caller"), header("X-Karvo-Timestamp"),
                      header("X-Karvo-Signature"), req.body, opts_.wall());
  if (!caller) return Problem(401, caller.error().text);

  std::vector<std::string_view> segments = pathSegments(path.substr(base.size()));
  const Contract* contract = nullptr;
  std::map<std::string, std::string> params;
  // Tells a known path with the wrong verb (405) from an unknown path (404).
  bool pathKnown = false;
  for (const Contract& c : Contracts()) {
    // A new map for each contract, since a match that fails midway leaves the placeholders it had
    // already filled.
    std::map<std::string, std::string> p;
    if (!match(c.tmpl, segments, p)) continue;
    pathKnown = true;
    if (c.verb != req.method) continue;
    contract = &c;
    params = std::move(p);
    break;
  }
  if (!contract) {
    if (pathKnown) return Problem(405, "method " + req.method + " not allowed on " + decoded);
    return Problem(404, "no such route: " + req.method + " " + decoded);
  }

  Doc body;
  body.SetObject();
  if (!req.body.empty()) {
    auto parsed = Parse(req.body);
    if (!parsed || !parsed->IsObject()) {
      return Problem(400, std::string(contract->method) +
                              ": the request body must be a JSON object" +
                              (parsed ? "" : " (" + parsed.error().text + ")"));
    }
    body = std::move(*parsed);
  }

  // Injected failures: magic values first, then faults set through the admin surface.
  std::optional<Fault> fault;
  Fault f;
  // The first marker found wins, in the order path, query, then top-level strings of the body. A
  // marker also leaves the queued faults and their counts untouched.
  for (const auto& [k, v] : params) {
    if (!fault && marker(v, f)) fault = f;
  }
  for (const auto& [k, v] : req.query) {
    if (!fault && marker(v, f)) fault = f;
  }
  for (const auto& m : body.GetObject()) {
    if (!fault && m.value.IsString() && marker(m.value.GetString(), f)) fault = f;
  }
  if (!fault) {
    std::lock_guard lock(in_->mu);
    for (auto it = in_->faults.begin(); it != in_->faults.end(); ++it) {
      if (it->method != "*" && it->method != contract->method) continue;
      // Copied before the count drops, as the erase ends the entry. With times = 2 the first
      // matching request leaves 1 and the second removes it; the break is needed because erase
      // invalidates the iterator.
      fault = *it;
      if (--it->times <= 0) in_->faults.erase(it);
      break;
    }
  }
  if (fault) {
    if (fault->delayMs > 0) {
      // Slept without mu, so other requests go on meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    }
    // A fault that only delays falls through, and the request is then handled as usual.
    if (fault->reset || fault->status != 0) {
      Reply r = faultReply(*fault);
      r.delayMs = 0;
      return r;
    }
  }

  // Checked after the faults, so a value such as "sandbox:429" need not satisfy the rules of the
  // field that carries it.
  if (auto why = methods::Check(*contract, {params, req.query, req.body})) {
    return Problem(400, *why);
  }
  // A webhook on the sandbox's own port would let events drive its admin surface (a reset, a
  // fault). What takes a name lookup to tell is refused when the delivery is made.
  if (contract->method == "tellwyn.set_webhook" ||
      contract->method == "tellwyn.set_agent_webhook") {
    if (auto self = SelfUrl(Text(body, "url"), Listening())) {
      return Problem(
          400, fmt::format("{}: field url points at the sandbox: {}", contract->method, *self));
    }
  }
  RouteFn fn = RouteFor(contract->method);
  bool mutates = req.method != "GET";
  return locked(mutates, [&](std::vector<Event>& events, std::int64_t now) {
    // Looked up under the lock, with the caller's key text as the account's name. Ctx refers to
    // locals of Handle and to the state, so a route must not keep it.
    Value& acct = Account(in_->state, *caller);
    Ctx c{in_->state, acct,  in_->state.GetAllocator(), *caller, params, req.query, body,
          now,        events};
    return fn(c);
  });
}

void Sandbox::Serving(Listen at) {
  std::lock_guard lock(in_->listenMu);
  in_->listen = std::move(at);
}

Listen Sandbox::Listening() {
  std::lock_guard lock(in_->listenMu);
  return in_->listen;
}

std::string Sandbox::StateJson() {
  return locked(false, [&](std::vector<Event>&, std::int64_t now) {
    // Stamped with the current time, as Save does for the file.
    SetInt(in_->state, "now", now, in_->state.GetAllocator());
    return Write(in_->state);
  });
}

void Sandbox::Reset() {
  // The time added by Advance is not reset, and jobs already pushed stay with the deliverer.
  locked(true, [&](std::vector<Event>&, std::int64_t) {
    in_->state = EmptyState(opts_.budgetCents);
    in_->faults.clear();
    return 0;
  });
}

base::Status Sandbox::Seed(std::string_view json) {
  // Parsed and checked before the lock is taken, so a bad seed leaves the state as it was. A good
  // one replaces it whole, but not the faults or the clock.
  auto doc = Parse(json, kMaxStateDepth);
  if (!doc) return base::Fail(base::Wrap("seed", doc.error()));
  if (auto ok = CheckState(*doc); !ok) return base::Fail(base::Wrap("seed", ok.error()));
  locked(true, [&](std::vector<Event>&, std::int64_t) {
    in_->state = std::move(*doc);
    return 0;
  });
  return {};
}

base::Status Sandbox::Advance(std::int64_t seconds) {
  if (seconds < 0 || seconds > kMaxAdvanceSeconds) {
    return base::Fail(base::MakeError(
        fmt::format("must be from 0 to {} (100 years), not {}", kMaxAdvanceSeconds, seconds)));
  }
  // Checked and added as one step, so that two advances at once cannot together pass the end.
  std::int64_t was = in_->advanced.load();
  // When another advance got in between, the failed exchange loads the new value into was, and the
  // limit is tested again with it.
  do {
    std::int64_t base = opts_.clockStart ? *opts_.clockStart : opts_.wall();
    if (base + was > kLatestTime - seconds) {
      return base::Fail(base::MakeError(fmt::format(
          "would move the clock past {} (the clock is at {})", Iso(kLatestTime), Iso(base + was))));
    }
  } while (!in_->advanced.compare_exchange_weak(was, was + seconds));
  // Settles the state at the new time at once instead of at the next request or tick, and saves
  // it.
  locked(true, [](std::vector<Event>&, std::int64_t) { return 0; });
  return {};
}

base::Result<std::string> Sandbox::Inbound(std::string_view kind, std::string_view json) {
  auto req = Parse(json);
  if (!req) return base::Fail(req.error());
  if (!req->IsObject()) return base::Fail(base::MakeError("the request must be a JSON object"));
  return locked(
      true, [&](std::vector<Event>& events, std::int64_t now) -> base::Result<std::string> {
        // The reply gets its own allocator, so its values do not pile up in the state's; Write
        // turns it into text before out ends.
        Doc out;
        auto v = kind == "sms" ? InboundSms(in_->state, *req, now, events, out.GetAllocator())
                               : InboundCall(in_->state, *req, now, events, out.GetAllocator());
        if (!v) return base::Fail(v.error());
        return Write(*v);
      });
}

std::string Sandbox::Deliveries() {
  return locked(false, [&](std::vector<Event>&, std::int64_t) {
    Doc out;
    out.SetArray();
    for (auto& acct : Member(in_->state, "accounts", in_->state.GetAllocator()).GetObject()) {
      const Value* ds = Find(acct.value, "deliveries");
      if (!ds) continue;
      for (const auto& d : ds->GetObject()) {
        // Copied so that the added caller field does not end up in the state.
        Value copy(d.value, out.GetAllocator());
        Set(copy, "caller", Value(acct.name, out.GetAllocator()), out.GetAllocator());
        out.PushBack(copy, out.GetAllocator());
      }
    }
    return Write(out);
  });
}

base::Status Sandbox::Script(std::string_view json) {
  auto req = Parse(json);
  if (!req) return base::Fail(req.error());
  // A request that is not an object gives an empty number and no turns, so it ends in the same
  // error as a missing field. An empty turns array is accepted.
  std::string number = req->IsObject() ? Text(*req, "number") : "";
  const Value* turns = req->IsObject() ? Find(*req, "turns") : nullptr;
  if (number.empty() || !turns || !turns->IsArray() ||
      !std::all_of(turns->Begin(), turns->End(), [](const Value& v) { return v.IsString(); })) {
    return base::Fail(base::MakeError(
        "a script is {\"number\":\"+1...\",\"turns\":[\"what the other side says\", ...]}"));
  }
  locked(true, [&](std::vector<Event>&, std::int64_t) {
    auto& a = in_->state.GetAllocator();
    // Copied into the state's allocator, since req and its memory end with this call. An earlier
    // script for the number is replaced.
    Set(Member(in_->state, "calleeScripts", a), number, Copy(*turns, a), a);
    return 0;
  });
  return {};
}

base::Status Sandbox::AddFault(Fault f) {
  if (f.times < 1) return base::Fail(base::MakeError("times must be at least 1"));
  // Status 0 is let through for a fault that only delays, and a reset needs no status.
  if (!f.reset && f.status != 0 && (f.status < 400 || f.status > 599)) {
    return base::Fail(base::MakeError("status must be from 400 to 599"));
  }
  if (f.method != "*" && !ContractFor(f.method)) {
    return base::Fail(base::MakeError("no such method: " + f.method));
  }
  std::lock_guard lock(in_->mu);
  in_->faults.push_back(std::move(f));
  return {};
}

void Sandbox::ClearFaults() {
  std::lock_guard lock(in_->mu);
  in_->faults.clear();
}

std::vector<Fault> Sandbox::ActiveFaults() {
  std::lock_guard lock(in_->mu);
  return in_->faults;
}

// Waits without mu, which the deliverer needs to record the attempts being waited for.
void Sandbox::WaitDeliveries() { in_->deliverer->Idle(); }

base::Status Sandbox::Save() {
  if (opts_.statePath.empty()) return {};
  std::lock_guard lock(in_->mu);
  SetInt(in_->state, "now", Now(), in_->state.GetAllocator());
  return SaveStateFile(in_->state, opts_.statePath);
}

}  // namespace tellwyn::sandbox
