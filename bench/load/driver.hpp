// The load itself: C connections (or threads) share N requests, each strictly waiting for its
// answers before it sends again, after a warm-up that is not measured. Two targets: the app's
// Unix socket (frames of request envelopes) and, as a floor, the broker called straight from
// libcurl easy handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tellwyn::load {

struct RunOptions {
  int connections = 8;
  std::int64_t requests = 10000;  // measured, shared by all connections
  int pipeline = 1;               // requests written back to back before reading the answers
  int warmup = 20;                // per connection, before the clock starts
  std::chrono::steady_clock::time_point deadline;  // every wait ends here at the latest
};

struct RunResult {
  std::int64_t answered = 0;  // answers read during the measurement (replies and errors)
  std::int64_t errors = 0;    // err envelopes, wrong answers, and requests left unanswered
  std::string firstError;
  int connected = 0;  // connections that reached the measurement
  double seconds = 0;
  std::vector<std::int64_t> latencyNs;  // one per answer
  std::int64_t loadCpuNs = 0;           // CPU of the load threads during the measurement
};

// Hook runs on the calling thread right before the clock starts (all connections warmed up) and
// right after every connection has finished.
using Hook = std::function<void()>;

// RunIpc sends `method` with `payload` (raw JSON, or empty for none) to the app at socket. With
// anyId an answer need only be a reply, whatever its request id: a server that answers every
// request with one fixed captured reply passes.
RunResult RunIpc(const std::string& socket, const std::string& method, const std::string& payload,
                 bool anyId, const RunOptions& opts, const Hook& atStart, const Hook& atEnd);

// LargeOptions: one connection calls a fast method at a fixed rate while another calls a method
// whose broker answer is large, again and again; both on the same loop of the app.
struct LargeOptions {
  std::string fastMethod, fastPayload;
  std::string largeMethod;               // empty: no large calls, for a baseline
  int loops = 1;                         // the app's loop count (its CPUs)
  std::chrono::microseconds interval{};  // between fast calls' intended starts
  std::int64_t calls = 0;                // fast calls measured
  int warmup = 20;
  std::chrono::steady_clock::time_point deadline;
};

struct LargeResult {
  RunResult fast;  // latencyNs: from each call's own start
  // From each call's intended start: a call that waits for a late one counts its wait, as
  // callers arriving at that rate would see it.
  std::vector<std::int64_t> scheduledNs;
  std::int64_t largeCalls = 0;  // large calls answered or cut off during the measurement
  std::string largeEnded;       // how the first of them ended
};

// RunLarge drives the app at socket as LargeOptions says. The app hands connections to its loops
// in turn, so the large caller dials (closing the connections in between) until its connection is
// a multiple of the loop count after the fast one; it dials again after each answer, since an
// answer over a frame's limit ends the connection.
LargeResult RunLarge(const std::string& socket, const LargeOptions& opts, const Hook& atStart,
                     const Hook& atEnd);

// DirectTarget is what the direct client sends and expects.
struct DirectTarget {
  std::string baseURL;  // the path is appended as text, as the app does
  std::string path;
  // identity: when set, each request is signed with it by the app's own signer and carries the
  // app's headers (Accept, Accept-Encoding, the three signature headers), goes out as HTTP/2
  // over TLS (SSL_CERT_FILE honoured) and must come back over HTTP/2.
  std::string identity;
  std::string expect;  // the answer body expected with the 200; empty accepts any
};

// RunDirect sends GET from one libcurl easy handle per thread (each keeps its connection alive):
// the cheapest correct client, with no hand-off between threads. The pipeline setting does not
// apply. RunResult::firstError also notes any connection opened during the measurement.
RunResult RunDirect(const DirectTarget& target, const RunOptions& opts, const Hook& atStart,
                    const Hook& atEnd);

}  // namespace tellwyn::load
