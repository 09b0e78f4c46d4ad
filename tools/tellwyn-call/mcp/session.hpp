// One MCP session: the lines a host sends, answered by the lines the server writes. It knows the
// protocol (initialize, ping, tools/list, tools/call, logging/setLevel, cancellation, progress,
// elicitation for confirmations) and nothing of where lines come from or how the app is reached,
// so tests and the fuzz target drive it with lines and a fake app.
//
// Tool calls run on a few worker threads, each call on a connection of its own, so that a slow
// call holds back no other; everything else is answered on the caller's thread, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "conn.hpp"
#include "ipc/envelope.hpp"
#include "policy.hpp"

namespace tellwyn::tools::mcp {

// App is how calls reach the app; it must allow one call per worker at a time.
class App {
 public:
  virtual ~App() = default;
  // Call sends req and waits for its answer. When cancelFd becomes readable first it gives up
  // with Cause::kCanceled. waiting is called once per whole second of waiting.
  virtual base::Result<ipc::Envelope> Call(const ipc::Envelope& req, int cancelFd,
                                           const Waiting& waiting) = 0;
};

// Output takes one whole line (with its line feed); calls never overlap.
using Output = std::function<void(std::string_view line)>;
// Diagnostic takes one line for standard error (without a line feed).
using Diagnostic = std::function<void(std::string_view text)>;

struct SessionConfig {
  Policy policy;
  int workers = 4;              // calls in flight at once; more wait their turn
  std::size_t maxQueued = 256;  // calls waiting beyond that are refused
  std::size_t pageSize = 100;   // tools per tools/list page
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The protocol revisions this server speaks, newest first.
inline constexpr std::string_view kRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                  "2024-11-05"};

class Session {
 public:
  Session(SessionConfig config, App& app, Output out, Diagnostic diag);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Handle takes one line as read, without its line feed.
  void Handle(std::string_view line);
  // Oversized answers a line that was too long to be held (only its length is known).
  void Oversized(std::size_t length, std::size_t limit);
  // Close ends the session at the end of input: the calls accepted are sent and answered (a
  // confirmation can no longer be given, so those calls are refused), then the workers end.
  // Destroying a session without Close gives up the calls in flight instead.
  void Close();

 private:
  struct Job;
  enum class Level { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kAlert, kEmergency };

  void request(const std::string& id, const std::string& method, std::string_view params);
  void notification(const std::string& method, std::string_view params);
  void response(const std::string& id, std::string_view result,
                const std::optional<std::string>& error);
  std::string initialize(std::string_view params);
  void toolsList(const std::string& id, std::string_view params);
  void toolsCall(const std::string& id, std::string_view params);
  void setLevel(const std::string& id, std::string_view params);

  void work();
  void run(const std::shared_ptr<Job>& job);
  bool confirm(const std::shared_ptr<Job>& job);
  void finish(Job& job, std::string_view line);
  void write(std::string_view line);
  void join();
  void log(Level level, std::string_view text);

  SessionConfig config_;
  App& app_;
  Output out_;
  Diagnostic diag_;
  Limiter limiter_;

  std::mutex outMu_;  // one line at a time on the output

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool closing_ = false;  // giving up: nothing more is written for a call
  bool ending_ = false;   // the input ended: calls accepted are still answered
  bool canElicit_ = false;
  int logLevel_ = -1;  // no notifications/message until the client sets a level
  std::map<std::string, std::shared_ptr<Job>> jobs_;       // by request id, until answered
  std::map<std::string, std::shared_ptr<Job>> eliciting_;  // by the id of our own request
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;
  int idle_ = 0;
  long nextId_ = 0;             // ids of our own requests, and of the app requests
  std::string questionPrefix_;  // random, in the ids of our own requests
};

}  // namespace tellwyn::tools::mcp
