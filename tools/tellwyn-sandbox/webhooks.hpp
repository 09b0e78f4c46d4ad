// Webhook delivery: events become signed HTTP POSTs to the account's and the agent's webhook,
// sent by a worker thread with retries; every attempt is recorded in the delivery's state.
//
// Each POST carries the JSON event {"id","type","createdAt","agentId","data"} and the headers
//   X-Tellwyn-Event: <type>           X-Tellwyn-Delivery: <delivery id>
//   X-Tellwyn-Timestamp: <Unix seconds>
//   X-Tellwyn-Signature: v1=<lower-case hex HMAC-SHA256, keyed with the webhook's secret, of
//                         the timestamp text, ".", and the body bytes>
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "hosts.hpp"
#include "jsonv.hpp"
#include "routes.hpp"

namespace tellwyn::sandbox {

// Job is one delivery to send.
struct Job {
  std::string caller, deliveryId, eventId, url, secret, type, body;
  int timeoutSeconds = 10;
};

// Attempt is the outcome of one POST: an HTTP status, or 0 and an error.
struct Attempt {
  int status = 0;
  std::string error;
  std::int64_t latencyMs = 0;
};

inline constexpr int kMaxAttempts = 3;

// WebhookSignature is the value of X-Tellwyn-Signature for a timestamp text and a body.
std::string WebhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body);
// NewSecret makes a webhook signing secret, "whsec_" and 48 hex digits.
std::string NewSecret();
// PlanDeliveries records a pending delivery per event and webhook that hears it and returns the
// jobs to send.
std::vector<Job> PlanDeliveries(Doc& state, const std::vector<Event>& events, std::int64_t now);
// RecordAttempt adds an attempt to a delivery; final marks its outcome (and a final failure's
// error shows on the delivery too).
void RecordAttempt(Doc& state, const Job& job, const Attempt& a, bool final, std::int64_t now);

// Post sends one job once to the address of `to`, signed at unixNow.
Attempt Post(const Job& job, const Target& to, std::int64_t unixNow);

// Deliverer sends jobs on its own thread, retrying a failed POST (no answer, 429 or 5xx) up to
// kMaxAttempts times, and reports each attempt through record (which locks what it touches).
// Before the first attempt, pin resolves and checks the job's URL once; a URL it refuses is
// recorded as one failed attempt with its reason, and not posted to.
class Deliverer {
 public:
  using Recorder = std::function<void(const Job&, const Attempt&, bool final)>;
  using Clock = std::function<std::int64_t()>;
  using Pin = std::function<base::Result<Target>(const std::string& url)>;
  Deliverer(Recorder record, Clock wall, Pin pin);
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;
  void Push(std::vector<Job> jobs);
  // Idle waits until every pushed job has been settled (for tests and orderly stops).
  void Idle();

 private:
  void run(std::stop_token stop);
  Recorder record_;
  Clock wall_;
  Pin pin_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  int busy_ = 0;
  std::jthread worker_;
};

}  // namespace tellwyn::sandbox
