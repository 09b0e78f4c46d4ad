/*
 * Answers the JSON-RPC lines of an agent host and turns its tool calls into requests to the app.
 * The reading thread enters through Handle and answers most requests itself; a tools/call is
 * validated, made into a Job and queued for a worker, which gets consent if needed, checks the
 * limit, calls the app and writes the result. Cancellations and consent answers arrive on the
 * reading thread and reach the worker through the Job. mu_ guards the shared state and outMu_ the
 * output; where both are held, mu_ is taken first. Close lets accepted calls end, while the
 * destructor cancels them.
 */
#include "session.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "base/fs.hpp"
#include "base/version.hpp"
#include "json/json.hpp"
#include "jsonrpc.hpp"

namespace tellwyn::tools::mcp {

using jsonrpc::Code;

// Job is one tools/call from the moment it is accepted until it is answered or cancelled.
struct Session::Job {
  // A question starts at kWaiting and any other value ends the wait. kDeclined also covers a form
  // accepted with its box left unticked; kDismissed is the host's "cancel"; kFailed goes with a
  // reason in consentText.
  enum class Consent { kWaiting, kAccepted, kDeclined, kDismissed, kFailed };

  // Kept as JSON text, quotes included, so the number 7 and the string "7" are different calls in
  // jobs_.
  std::string id;  // the request's raw id
  const Tool* tool = nullptr;
  std::string arguments;      // compact JSON object, or "" for none
  std::string progressToken;  // raw, or "" when the client asked for no progress
  // Written to on cancellation and handed to app_.Call, so that a worker busy with the app can be
  // told. An eventfd keeps its count until it is read, so a cancellation that comes before the
  // call starts is not lost.
  base::UniqueFd cancelFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // Guarded by the session's mu_.
  bool cancelled = false;
  Consent consent = Consent::kWaiting;
  std::string consentText;  // why a confirmation failed
  // Waited on under mu_ and notified for an answer, a cancellation or shutdown. Being the job's
  // own, it wakes just the worker that asked.
  std::condition_variable answered;
};

namespace {

// Indexed by the numeric value of Level and ordered by severity: log and setLevel compare
// positions, so reordering this list changes what the client is sent.
constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                        "error", "critical", "alert",  "emergency"};

constexpr std::string_view kInstructions =
    "Tools of a telephone: text and call people, keep contacts, read the account's usage. "
    "Texts, calls and numbers are paid from the account's budget (tellwyn_usage shows it). "
    "Numbers are E.164 (+14155551234). A tool that fails answers with isError and the broker's "
    "status and text.";

// An explicit null counts as absent, so callers treat {"cursor":null} like {}.
std::optional<std::string_view> member(const std::map<std::string, std::string_view>& m,
                                       const char* name) {
  auto it = m.find(name);
  if (it == m.end() || json::KindOf(it->second) == json::Kind::kNull) return std::nullopt;
  return it->second;
}

// Gives nothing for empty text, another kind of value or an object that does not parse. Empty is
// tested first because callers pass "" for a missing member.
std::optional<std::map<std::string, std::string_view>> object(std::string_view raw) {
  if (raw.empty() || json::KindOf(raw) != json::Kind::kObject) return std::nullopt;
  auto m = json::ObjectMap(raw);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Takes an optional so that the result of member can be passed straight in: a missing member and
// one that is not a string both give nothing.
std::optional<std::string> text(std::optional<std::string_view> raw) {
  if (!raw || json::KindOf(*raw) != json::Kind::kString) return std::nullopt;
  auto t = json::Unquote(*raw);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// A failed call is still a successful JSON-RPC result, marked with isError, so that the agent gets
// to read the reason.
std::string toolError(std::string_view text) {
  std::string out = R"({"content":[{"type":"text","text":)";
  json::AppendString(out, text);
  out += R"(}],"isError":true})";
  return out;
}

// The payload goes out as text and, if it is an object, as structured content too: {"a": 1} gives
// the text {"a":1} and the same object beside it, while [1] gives text alone. An empty payload or
// one that is not valid JSON becomes null.
std::string toolReply(const std::string& payload) {
  // The app's envelope may carry its payload with blanks and line feeds, which must not reach
  // the output line: one message is one line.
  std::string compact =
      payload.empty() ? std::string("null") : json::Compact(payload).value_or(std::string("null"));
  std::string out = R"({"content":[{"type":"text","text":)";
  json::AppendString(out, compact);
  out += "}]";
  // Only an object may be structured content; lists come as objects with a member anyway.
  if (json::KindOf(compact) == json::Kind::kObject) out += R"(,"structuredContent":)" + compact;
  out += '}';
  return out;
}

// The arguments are shown in full, so the person sees what would be sent. The box defaults to
// false, so accepting the form untouched does not allow the call.
std::string confirmationRequest(const Tool& t, const std::string& arguments) {
  std::string message = "An agent wants to call " + t.name + " (" + std::string(t.method) + ")";
  message +=
      arguments.empty() || arguments == "{}" ? " without arguments." : " with " + arguments + ".";
  message += " Nothing is sent unless you allow it.";
  std::string out = R"({"message":)";
  json::AppendString(out, message);
  out += R"(,"requestedSchema":{"type":"object","properties":{"confirm":{"type":"boolean",)"
         R"("title":"Allow this call","description":"Send this call to the phone service",)"
         R"("default":false}},"required":["confirm"]}})";
  return out;
}

}  // namespace

// limiter_ reads the limits from config_, not from the parameter, which has been moved from by
// then; config_ must therefore be initialized before it.
Session::Session(SessionConfig config, App& app, Output out, Diagnostic diag)
    : config_(std::move(config)),
      app_(app),
      out_(std::move(out)),
      diag_(std::move(diag)),
      limiter_(config_.policy.limits) {
  // A question's id cannot be guessed, so that no answer written before the question was read
  // (a host's stale or made-up line) is taken for the person's consent.
  std::random_device random;
  // Two random values of 8 hex digits each; confirm adds a running number, which keeps the ids of
  // one session distinct.
  questionPrefix_ = fmt::format("{:08x}{:08x}-", random(), random());
}

// May be called with mu_ held, so the output callback must not call back into the session.
void Session::write(std::string_view line) {
  std::lock_guard lock(outMu_);
  out_(line);
}

// The diagnostic stream gets kInfo and above whatever the client chose; the client gets its chosen
// level and above, or nothing while logLevel_ is negative. With "warning" (3) set, a notice (2) is
// not sent to it. Takes mu_ itself, so callers must have released it.
void Session::log(Level level, std::string_view text) {
  if (level >= Level::kInfo) diag_(text);
  int wanted;
  {
    std::lock_guard lock(mu_);
    wanted = logLevel_;
  }
  if (wanted < 0 || static_cast<int>(level) < wanted) return;
  std::string params = R"({"level":")";
  params += kLevels[static_cast<int>(level)];
  params += R"(","logger":"tellwyn-call","data":)";
  json::AppendString(params, text);
  params += '}';
  write(jsonrpc::NotificationLine("notifications/message", params));
}

// The line was not parsed, so its id is unknown and the error carries null, as JSON-RPC has it.
void Session::Oversized(std::size_t length, std::size_t limit) {
  write(jsonrpc::ErrorLine("null", Code::kInvalidRequest,
                           "invalid request: the line is " + std::to_string(length) +
                               " bytes, more than the " + std::to_string(limit) +
                               " a message may have"));
}

void Session::Handle(std::string_view line) {
  // Blank lines are skipped without an answer instead of being reported as parse errors.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto m = jsonrpc::Parse(line);
  if (!m) {
    write(jsonrpc::ErrorLine(m.error().id, m.error().code, m.error().message));
    return;
  }
  switch (m->kind) {
    case jsonrpc::Kind::kRequest:
      request(m->id, m->method, m->params);
      break;
    case jsonrpc::Kind::kNotification:
      notification(m->method, m->params);
      break;
    case jsonrpc::Kind::kResponse:
      response(m->id, m->result, m->error);
      break;
  }
}

void Session::request(const std::string& id, const std::string& method, std::string_view params) {
  // Absent params arrive as empty text and are let through; an array, which JSON-RPC itself
  // permits, is refused.
  if (!params.empty() && json::KindOf(params) != json::Kind::kObject) {
    write(jsonrpc::ErrorLine(id, Code::kInvalidParams, "invalid params: params must be an object"));
    return;
  }
  if (method == "initialize") {
    write(jsonrpc::ResultLine(id, initialize(params)));
  } else if (method == "ping") {
    write(jsonrpc::ResultLine(id, "{}"));
  } else if (method == "tools/list") {
    toolsList(id, params);
  } else if (method == "tools/call") {
    toolsCall(id, params);
  } else if (method == "logging/setLevel") {
    setLevel(id, params);
  } else {
    write(jsonrpc::ErrorLine(id, Code::kMethodNotFound, "method not found: " + method));
  }
}

// Answers with the client's revision if it is in kRevisions, else with the first one there, and
// leaves it to the client whether to go on. Malformed params count as nothing asked and no
// capability declared.
std::string Session::initialize(std::string_view params) {
  std::string_view revision = kRevisions[0];
  bool elicit = false;
  if (auto p = object(params)) {
    if (auto wanted = text(member(*p, "protocolVersion"))) {
      for (std::string_view r : kRevisions) {
        // Keeps r and not the client's text: revision is a view, and wanted is gone by the time it
        // is written out.
        if (r == *wanted) revision = r;
      }
    }
    if (auto caps = object(member(*p, "capabilities").value_or(""))) {
      if (auto e = object(member(*caps, "elicitation").value_or(""))) {
        // {} is form mode in every revision; a client that names its modes must name form.
        elicit = e->empty() || e->contains("form");
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    canElicit_ = elicit;
  }
  std::string out = R"({"protocolVersion":")";
  out += revision;
  out += R"(","capabilities":{"logging":{},"tools":{"listChanged":false}},)"
         R"("serverInfo":{"name":"tellwyn-call","title":"tellwyn phone","version":)";
  json::AppendString(out, base::kVersion);
  out += R"(},"instructions":)";
  json::AppendString(out, kInstructions);
  out += '}';
  return out;
}

// Pages are cut by position in the offered list. With 54 tools and a pageSize of 20, the first
// page ends with the cursor "20", the next with "40", and the last holds 14 tools and no cursor.
void Session::toolsList(const std::string& id, std::string_view params) {
  std::size_t offset = 0;
  const auto& offered = config_.policy.offered;
  if (auto p = object(params)) {
    if (auto cursor = member(*p, "cursor")) {
      // A cursor is the decimal offset this server gave out; anything else was not.
      auto t = text(cursor);
      auto [end, ec] = t ? std::from_chars(t->data(), t->data() + t->size(), offset)
                         : std::from_chars_result{nullptr, std::errc::invalid_argument};
      // The whole text must be a number, so "20x" is refused. Offset 0 is refused too, since the
      // first page is asked for without a cursor, and so is one at or past the end.
      if (!t || ec != std::errc{} || end != t->data() + t->size() || offset == 0 ||
          offset >= offered.size()) {
        write(jsonrpc::ErrorLine(id, Code::kInvalidParams, "invalid params: unknown cursor"));
        return;
      }
    }
  }
  // At least one tool per page: with a pageSize of 0 the next cursor would equal the current
  // offset and a client would never reach the end.
  std::size_t end = std::min(offered.size(), offset + std::max<std::size_t>(1, config_.pageSize));
  std::string out = R"({"tools":[)";
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) out += ',';
    out += offered[i]->definition;
  }
  out += ']';
  if (end < offered.size()) out += R"(,"nextCursor":")" + std::to_string(end) + '"';
  out += '}';
  write(jsonrpc::ResultLine(id, out));
}

void Session::setLevel(const std::string& id, std::string_view params) {
  std::optional<std::string> level;
  if (auto p = object(params)) level = text(member(*p, "level"));
  auto it = level ? std::find(std::begin(kLevels), std::end(kLevels), *level) : std::end(kLevels);
  if (it == std::end(kLevels)) {
    write(jsonrpc::ErrorLine(id, Code::kInvalidParams,
                             "invalid params: level must be one of debug, info, notice, warning, "
                             "error, critical, alert, emergency"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    logLevel_ = static_cast<int>(it - std::begin(kLevels));
  }
  write(jsonrpc::ResultLine(id, "{}"));
}

// Runs on the reading thread and only accepts or refuses; the answer of an accepted call comes
// from a worker. A malformed request gets a JSON-RPC error, while a well-formed call that may not
// go ahead gets a tool result with the reason.
void Session::toolsCall(const std::string& id, std::string_view params) {
  auto invalid = [&](std::string_view why) {
    write(jsonrpc::ErrorLine(id, Code::kInvalidParams, "invalid params: " + std::string(why)));
  };
  auto p = object(params);
  if (!p) return invalid(R"(tools/call needs {"name":TOOL,"arguments":{...}})");
  auto name = text(member(*p, "name"));
  if (!name) return invalid("name must be a string");
  const Tool* tool = config_.policy.Find(*name);
  if (tool == nullptr) {
    write(jsonrpc::ErrorLine(id, Code::kInvalidParams, "unknown tool: " + *name));
    return;
  }
  auto job = std::make_shared<Job>();
  job->id = id;
  job->tool = tool;
  if (auto args = member(*p, "arguments")) {
    if (json::KindOf(*args) != json::Kind::kObject) return invalid("arguments must be an object");
    auto compact = json::Compact(*args);
    if (!compact) return invalid("arguments: " + compact.error().text);
    job->arguments = std::move(*compact);
  }
  if (auto meta = object(member(*p, "_meta").value_or(""))) {
    // A token that is neither a string nor a number is ignored: the call goes ahead without
    // progress messages.
    if (auto token = member(*meta, "progressToken")) {
      json::Kind k = json::KindOf(*token);
      if (k == json::Kind::kString || k == json::Kind::kNumber) {
        job->progressToken = json::Compact(*token).value_or(std::string(*token));
      }
    }
  }

  // Logs, which locks mu_, so the uses below that hold the lock release it first.
  auto refuse = [&](const std::string& why) {
    log(Level::kInfo, tool->name + " refused: " + why);
    write(jsonrpc::ResultLine(id, toolError(why)));
  };
  if (auto why = CheckArguments(*tool, job->arguments)) {
    return refuse("invalid arguments: " + *why + "; nothing was sent");
  }
  // Checked again when the call is sent; asking the person first for a call that the limit
  // refuses would waste their attention.
  if (auto why = limiter_.Check(tool->name, config_.now(), false)) return refuse(*why);
  const bool confirm = config_.policy.NeedsConfirm(tool->name);

  // Held until the job is queued, so that what is checked here about shutdown, the id and the
  // queue's length is still true when the job goes in.
  std::unique_lock lock(mu_);
  if (closing_) return;
  if (confirm && !canElicit_) {
    lock.unlock();
    return refuse(tool->name +
                  " needs the person's confirmation (-confirm), and this MCP host cannot ask "
                  "for it (it declared no elicitation capability); nothing was sent");
  }
  // A second job under the same id would replace the first in jobs_ and put it out of reach of a
  // cancellation. The id is free again once its call is answered or cancelled.
  if (jobs_.contains(id)) {
    lock.unlock();
    write(jsonrpc::ErrorLine(id, Code::kInvalidRequest,
                             "invalid request: id " + id + " is in use by a call in flight"));
    return;
  }
  // Counts the calls no worker has taken yet; those in progress have left the queue.
  if (queue_.size() >= config_.maxQueued) {
    lock.unlock();
    return refuse("too many calls waiting (" + std::to_string(config_.maxQueued) +
                  "); nothing was sent: try again when some have been answered");
  }
  jobs_[id] = job;
  queue_.push_back(job);
  // Workers are started as needed. Comparing with the queue's length matters because a notified
  // worker still counts as idle until it wakes: with one idle and a second call queued right after
  // the first, 2 > 1 starts another worker.
  if (queue_.size() > static_cast<std::size_t>(idle_) &&
      workers_.size() < static_cast<std::size_t>(std::max(1, config_.workers))) {
    workers_.emplace_back(&Session::work, this);
  }
  cv_.notify_one();
}

// Drops the call so that it gets no answer, and withdraws its question if the person is being
// asked. Other notifications are ignored without a reply, since JSON-RPC allows none.
void Session::notification(const std::string& method, std::string_view params) {
  if (method != "notifications/cancelled") return;  // initialized, roots and the like
  auto p = object(params);
  auto requestId = p ? member(*p, "requestId") : std::nullopt;
  if (!requestId) return;
  std::string id = json::Compact(*requestId).value_or("");
  std::string elicitation;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;  // answered already, or never ours
    Job& job = *it->second;
    // Set under mu_ before the worker is woken; finish tests it under the same lock, so an answer
    // is either out already or not sent at all.
    job.cancelled = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(job.cancelFd.Get(), &one, sizeof one);
    job.answered.notify_all();
    // A job asks at most one question, so at most one id matches.
    for (const auto& [eid, j] : eliciting_) {
      if (j.get() == &job) elicitation = eid;
    }
    // A job still queued is dropped before any worker sees it; one in progress is kept alive by
    // its worker's own pointer. The entry in jobs_ goes last, because job refers to the object
    // through it.
    std::erase_if(queue_, [&](const auto& q) { return q.get() == &job; });
    jobs_.erase(it);
  }
  if (!elicitation.empty()) {
    write(jsonrpc::NotificationLine(
        "notifications/cancelled",
        R"({"requestId":)" + elicitation + R"(,"reason":"the tool call was cancelled"})"));
  }
}

// Takes the host's answer to a confirmation and wakes the worker waiting in confirm. An id with no
// open question, such as that of a withdrawn one, is ignored.
void Session::response(const std::string& id, std::string_view result,
                       const std::optional<std::string>& error) {
  std::lock_guard lock(mu_);
  auto it = eliciting_.find(id);
  if (it == eliciting_.end()) return;
  Job& job = *it->second;
  // Removed at once, so a second answer cannot change the first. The job outlives this because the
  // worker in confirm holds it too.
  eliciting_.erase(it);
  if (error) {
    std::string why = "the host could not ask";
    if (auto e = object(*error)) {
      if (auto m = text(member(*e, "message"))) why += ": " + *m;
    }
    job.consent = Job::Consent::kFailed;
    job.consentText = why;
  } else {
    auto r = object(result);
    auto action = r ? text(member(*r, "action")) : std::nullopt;
    auto content = r ? object(member(*r, "content").value_or("")) : std::nullopt;
    // Compares the raw JSON, so just the literal true counts; the string "true" keeps its quotes
    // and does not match.
    bool yes = content && member(*content, "confirm").value_or("") == "true";
    if (action == "accept") {
      job.consent = yes ? Job::Consent::kAccepted : Job::Consent::kDeclined;
    } else if (action == "decline") {
      job.consent = Job::Consent::kDeclined;
    } else if (action == "cancel") {
      job.consent = Job::Consent::kDismissed;
    } else {
      // Reached by a missing or unknown action as well as by a result that is not an object:
      // whatever is not a clear acceptance does not send the call.
      job.consent = Job::Consent::kFailed;
      job.consentText = "the host's answer had no action accept, decline or cancel";
    }
  }
  job.answered.notify_all();
}

// A worker's loop: one job at a time, run without the lock so that the others and the reading
// thread go on meanwhile.
void Session::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || ending_ || !queue_.empty(); });
      --idle_;
      // closing_ leaves even with jobs queued; ending_ alone leaves once the queue is empty, so
      // Close still gets the queued calls made.
      if (closing_ || queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(job);
  }
}

// Answers a job that was accepted; must be called without mu_.
void Session::finish(Job& job, std::string_view result) {
  std::lock_guard lock(mu_);
  // Under the lock, so that a call cancelled before this point gets no answer at all.
  if (job.cancelled || closing_) return;
  // Comes after the test above: a cancelled job's id may already belong to a newer call, whose
  // entry must stay. It comes before the write, so the host may reuse the id as soon as it reads
  // the answer.
  jobs_.erase(job.id);
  write(jsonrpc::ResultLine(job.id, result));
}

// Asks the person and blocks this worker until there is an outcome, with no time limit of its own;
// with 4 workers, 4 open questions hold up the calls behind them. On false the job has been
// answered or needs no answer, so the caller just returns.
bool Session::confirm(const std::shared_ptr<Job>& job) {
  Job::Consent consent;
  std::string why;
  {
    std::unique_lock lock(mu_);
    if (job->cancelled || closing_) return false;
    // The quotes are part of the key, since response looks ids up as raw JSON.
    std::string eid = "\"tellwyn-" + questionPrefix_ + std::to_string(++nextId_) + '"';
    // Close has already failed the questions that were open, so one asked now would wait forever.
    // Setting the consent lets the wait below return at once and the usual refusal follow.
    if (ending_) {
      job->consent = Job::Consent::kFailed;
      job->consentText = "the host's input ended before the person was asked";
    } else {
      // Registered and asked under one lock: an answer under this id that comes before the
      // question has gone out is no answer to it (ids can be guessed), and a cancellation
      // cannot withdraw a question not yet asked.
      eliciting_[eid] = job;
      write(jsonrpc::RequestLine(eid, "elicitation/create",
                                 confirmationRequest(*job->tool, job->arguments)));
    }
    // Waiting releases mu_, which is how the reading thread can get in to deliver the answer.
    job->answered.wait(
        lock, [&] { return job->cancelled || closing_ || job->consent != Job::Consent::kWaiting; });
    // response has usually removed the entry already; this covers cancellation and shutdown, and
    // erasing an absent key does nothing.
    eliciting_.erase(eid);
    if (job->cancelled || closing_) return false;
    consent = job->consent;
    why = job->consentText;
  }
  const std::string& name = job->tool->name;
  switch (consent) {
    case Job::Consent::kAccepted:
      return true;
    case Job::Consent::kDeclined:
      why = "the person declined " + name + "; nothing was sent";
      break;
    case Job::Consent::kDismissed:
      why = "the person dismissed the confirmation of " + name + "; nothing was sent";
      break;
    default:
      why = "the confirmation of " + name + " failed (" + why + "); nothing was sent";
      break;
  }
  log(Level::kInfo, name + " refused: " + why);
  finish(*job, toolError(why));
  return false;
}

// Takes a job from the queue to its answer. Consent comes before the final limit check, because
// the person may take long to reply.
void Session::run(const std::shared_ptr<Job>& job) {
  const Tool& tool = *job->tool;
  if (config_.policy.NeedsConfirm(tool.name) && !confirm(job)) return;
  // Other calls may have used up the limit since toolsCall looked, so this check decides.
  if (auto why = limiter_.Check(tool.name, config_.now(), true)) {
    log(Level::kInfo, tool.name + " refused: " + *why);
    finish(*job, toolError(*why));
    return;
  }
  ipc::Envelope req;
  req.Type = std::string(ipc::kTypeReq);
  {
    std::lock_guard lock(mu_);
    // Shares its counter with the confirmation ids, so a number is used once in a session.
    req.ReqID = std::to_string(++nextId_);
  }
  req.Method = std::string(tool.method);
  req.Payload = job->arguments;
  Waiting waiting;
  if (!job->progressToken.empty()) {
    // Holds the job by shared pointer, since a cancellation removes it from jobs_. The token is
    // inserted as the JSON it came as, so a string keeps its quotes.
    waiting = [this, job](int seconds) {
      std::string params = R"({"progressToken":)" + job->progressToken + R"(,"progress":)" +
                           std::to_string(seconds) + R"(,"message":)";
      json::AppendString(params, "waiting for " + std::string(job->tool->method) + ": " +
                                     std::to_string(seconds) + "s");
      params += '}';
      std::lock_guard lock(mu_);
      // Tested and written under one lock, so no progress message follows a cancellation.
      if (!job->cancelled && !closing_) {
        write(jsonrpc::NotificationLine("notifications/progress", params));
      }
    };
  }
  // Started after the consent, so the time logged leaves out the person's delay but includes any
  // wait for a connection.
  const auto start = std::chrono::steady_clock::now();
  auto answer = app_.Call(req, job->cancelFd.Get(), waiting);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!answer) {
    // No finish here: whoever wrote to cancelFd has also removed the job from jobs_, and a
    // cancelled call gets no answer.
    if (answer.error().Is(base::Cause::kCanceled)) {
      log(Level::kDebug, tool.name + " cancelled after " + std::to_string(ms) + " ms");
      return;
    }
    log(Level::kWarning, tool.name + " failed: " + answer.error().text);
    finish(*job, toolError(answer.error().text));
    return;
  }
  // The exchange worked but the app reported a failure; its text goes to the agent as a tool
  // error.
  if (answer->Type == ipc::kTypeErr) {
    log(Level::kDebug, tool.name + " answered an error in " + std::to_string(ms) + " ms");
    finish(*job, toolError(answer->Error));
    return;
  }
  log(Level::kDebug, tool.name + " answered in " + std::to_string(ms) + " ms");
  finish(*job, toolReply(answer->Payload));
}

// Called when the input has ended. Queued and running calls are still carried out and answered, so
// this can block for as long as they take; open confirmations fail at once.
void Session::Close() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    // Nobody can answer a confirmation any more; everything else is answered as it ends.
    for (auto& [eid, job] : eliciting_) {
      if (job->consent == Job::Consent::kWaiting) {
        job->consent = Job::Consent::kFailed;
        job->consentText = "the host's input ended before the person answered";
        job->answered.notify_all();
      }
    }
  }
  cv_.notify_all();
  join();
}

// The threads are moved out under the lock but joined without it, because workers need mu_ to
// finish. A second call finds the list empty, so the destructor can follow Close.
void Session::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Unlike Close, gives up the calls left: they are cancelled and get no answer. The workers must be
// joined before the members they use are destroyed.
Session::~Session() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, job] : jobs_) {
      job->cancelled = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(job->cancelFd.Get(), &one, sizeof one);
      job->answered.notify_all();
    }
    jobs_.clear();
    queue_.clear();
  }
  cv_.notify_all();
  join();
}

}  // namespace tellwyn::tools::mcp
