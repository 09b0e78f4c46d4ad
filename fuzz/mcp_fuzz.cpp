// The MCP server's input: the lines a host sends, fed one by one to a Session whose policy offers
// every tool with limits and confirmations, in front of a fake app that answers each call at once
// (a reply, an error answer or a failure, chosen by the input), after ticks of progress, or after
// a few milliseconds of waiting to be cancelled. Whatever the lines and the schedule:
//   - every line written is one JSON object, with "jsonrpc":"2.0", ending in its only line feed;
//   - a response answers a request the host sent and had not been answered yet (no id is answered
//     more often than it was asked), and a call the host cancelled is not answered at all;
//   - the server's own requests are confirmations (elicitation/create) under ids never used
//     before; it cancels only a confirmation it asked and that is still open; a progress
//     notification names a token the host gave;
//   - the app sees each request id once, a payload that is an object, at most the calls the
//     limit allows, and a call that needs confirmation only after the host accepted one it was
//     asked;
//   - once Close returns, every call accepted and not cancelled has been answered, nothing more is
//     written, and the session leaves no descriptor behind.
//
// Input: four control bytes, then the lines (split at '\n').
//   [0]  bits 0-1: workers (1 to 4); bits 2-3: tools per tools/list page (100, 7, 2, 1); bits 4-5:
//        calls that may wait for a worker (256, 4, 1, 0); bit 6: go on to the next line at once,
//        without waiting for the calls started to settle (answered, asking the person, or held by
//        the app), so that lines race the workers
//   [1]  [2]  [3]  how the app answers successive calls, three bits each (Mode), eight calls and
//        then again
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "check.hpp"
#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/policy.hpp"
#include "mcp/session.hpp"

namespace {

using namespace tellwyn;
using namespace tellwyn::tools::mcp;

constexpr std::size_t kControl = 4;
// The tools the guards apply to; the limited tool without a period is the one whose count the app
// checks.
constexpr std::string_view kConfirm = "send_message,place_call,delete_contact";
constexpr std::string_view kLimit = "usage=2,get_agent=1/s,delete_contact=1";
constexpr std::string_view kLimitedMethod = "tellwyn.usage";
constexpr long kLimitedCount = 2;
constexpr std::string_view kConfirmedMethods[] = {"tellwyn.send_message", "tellwyn.place_call",
                                                  "tellwyn.delete_contact"};

// How the app answers one call. A call whose cancel descriptor is readable is given up first,
// whatever the mode.
enum class Mode : std::uint8_t {
  kEcho,      // a reply whose payload is the call's arguments (none for none)
  kObject,    // a reply with an object that has escapes and numbers in it
  kArray,     // a reply with an array, which is no structured content
  kEmpty,     // a reply without a payload
  kError,     // an error answer, with bytes that must be escaped on the way out
  kFailure,   // no answer: the connection failed
  kProgress,  // two ticks of waiting, then the echo
  kHold,      // waits a few milliseconds for a cancellation, then the echo
};

const Policy& policy() {
  static const Policy p = [] {
    auto made = MakePolicy(
        {.toolsets = "all", .limit = std::string(kLimit), .confirm = std::string(kConfirm)});
    FUZZ_CHECK(made.has_value(), made ? std::string() : made.error().text);
    return std::move(*made);
  }();
  return p;
}

int lowestFreeFd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

std::optional<std::map<std::string, std::string_view>> objectOf(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw) || json::KindOf(raw) != json::Kind::kObject) {
    return std::nullopt;
  }
  auto m = json::ObjectMap(raw);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// present is a member that is there and not null, as the session reads members.
std::optional<std::string_view> present(const std::map<std::string, std::string_view>& m,
                                        const char* name) {
  auto it = m.find(name);
  if (it == m.end() || json::KindOf(it->second) == json::Kind::kNull) return std::nullopt;
  return it->second;
}

std::optional<std::string> textOf(std::optional<std::string_view> raw) {
  if (!raw || json::KindOf(*raw) != json::Kind::kString) return std::nullopt;
  auto t = json::Unquote(*raw);
  if (!t) return std::nullopt;
  return std::move(*t);
}

std::string compactOf(std::string_view raw) {
  return json::Compact(raw).value_or(std::string(raw));
}

// Host is what the host side knows: what it asked, what it was answered, what it was asked.
struct Host {
  std::mutex mu;
  std::condition_variable changed;
  long events = 0;  // lines written and app calls begun or ended, to see the session at rest

  std::map<std::string, long> owed;  // by raw id: requests not answered yet
  long owedTotal = 0;
  std::set<std::string> asked;   // ids of every request of the server's
  std::set<std::string> open;    // asked, neither answered nor withdrawn
  std::set<std::string> tokens;  // progress tokens the host gave
  long accepted = 0;             // confirmations the host gave to questions it was asked
  bool closed = false;
  std::string transcript;  // the lines written, for the failure's report

  // The app's side.
  long held = 0;
  std::set<std::string> reqIds;
  long limitedCalls = 0;
  long confirmedCalls = 0;

  void Written(std::string_view line);
  // Settled is true when every call accepted is answered, asking the person or held by the app,
  // or waits behind workers that all do one of the last two.
  bool Settled(long workers) const {
    const long parked = static_cast<long>(open.size()) + held;
    return owedTotal == parked || parked >= workers;
  }
};

void Host::Written(std::string_view line) {
  std::lock_guard lock(mu);
  ++events;
  changed.notify_all();
  transcript.append(line.substr(0, 300));
  if (transcript.size() > 4000) transcript.erase(0, transcript.size() - 4000);
  FUZZ_CHECK(!closed, "a line written after Close returned: " + std::string(line));
  FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
             "a line that does not end in its only line feed: " + std::string(line));
  const std::string_view body = line.substr(0, line.size() - 1);
  const auto valid = json::Validate(body);
  FUZZ_CHECK(valid.has_value(), "a line that is not JSON (" +
                                    (valid ? std::string() : valid.error().text) +
                                    "): " + std::string(body));
  FUZZ_CHECK(json::KindOf(body) == json::Kind::kObject,
             "a line that is no object: " + std::string(body));
  auto members = json::Members(body);
  FUZZ_CHECK(members.has_value(), std::string(body));
  std::set<std::string> names;
  for (const auto& m : *members) {
    FUZZ_CHECK(names.insert(m.name).second, "member " + m.name + " twice: " + std::string(body));
  }
  const auto m = *objectOf(body);
  FUZZ_CHECK(m.contains("jsonrpc") && m.at("jsonrpc") == R"("2.0")",
             "no \"jsonrpc\":\"2.0\": " + std::string(body));
  const auto id = m.find("id");
  if (const auto method = m.find("method"); method != m.end()) {
    const auto name = textOf(method->second);
    FUZZ_CHECK(name.has_value(), std::string(body));
    const auto params = m.contains("params") ? objectOf(m.at("params")) : std::nullopt;
    if (id != m.end()) {
      FUZZ_CHECK(*name == "elicitation/create", "a request of the server's: " + std::string(body));
      FUZZ_CHECK(json::KindOf(id->second) == json::Kind::kString,
                 "a request id of the server's that is not a string: " + std::string(body));
      FUZZ_CHECK(asked.insert(std::string(id->second)).second,
                 "a request id of the server's used twice: " + std::string(body));
      open.insert(std::string(id->second));
      FUZZ_CHECK(params && textOf(present(*params, "message")) &&
                     objectOf(present(*params, "requestedSchema").value_or("")),
                 "a confirmation without message or schema: " + std::string(body));
      return;
    }
    if (*name == "notifications/cancelled") {
      const auto requestId = params ? present(*params, "requestId") : std::nullopt;
      FUZZ_CHECK(requestId && open.erase(std::string(*requestId)) == 1,
                 "a cancellation of no open request of the server's: " + std::string(body));
    } else if (*name == "notifications/progress") {
      const auto token = params ? present(*params, "progressToken") : std::nullopt;
      FUZZ_CHECK(token && tokens.contains(std::string(*token)),
                 "progress for a token the host never gave: " + std::string(body));
    } else {
      FUZZ_CHECK(*name == "notifications/message",
                 "a notification of the server's: " + std::string(body));
    }
    return;
  }
  FUZZ_CHECK(id != m.end(), "a response without an id: " + std::string(body));
  FUZZ_CHECK(m.contains("result") != m.contains("error"),
             "a response needs one of result and error: " + std::string(body));
  const std::string key(id->second);
  if (key == "null") {
    FUZZ_CHECK(m.contains("error"), "a result under the id null: " + std::string(body));
    return;
  }
  auto it = owed.find(key);
  FUZZ_CHECK(it != owed.end() && it->second > 0,
             "a response to no request the host is owed an answer for: " + std::string(body));
  --it->second;
  --owedTotal;
}

// FakeApp answers calls as the input says, and checks what reaches it.
class FakeApp : public App {
 public:
  FakeApp(Host& host, std::array<Mode, 8> modes) : host_(host), modes_(modes) {}

  base::Result<ipc::Envelope> Call(const ipc::Envelope& req, int cancelFd,
                                   const tools::Waiting& waiting) override {
    Mode mode;
    {
      std::lock_guard lock(host_.mu);
      ++host_.events;
      mode = modes_[calls_++ % modes_.size()];
      FUZZ_CHECK(req.Type == ipc::kTypeReq, req.Type);
      FUZZ_CHECK(host_.reqIds.insert(req.ReqID).second, "request id " + req.ReqID + " twice");
      FUZZ_CHECK(req.Payload.empty() ||
                     (json::Valid(req.Payload) && json::KindOf(req.Payload) == json::Kind::kObject),
                 "a payload that is no object: " + req.Payload);
      if (req.Method == kLimitedMethod) {
        FUZZ_CHECK(
            ++host_.limitedCalls <= kLimitedCount,
            "more calls of " + req.Method + " than -limit " + std::string(kLimit) + " allows");
      }
      for (std::string_view m : kConfirmedMethods) {
        if (req.Method != m) continue;
        FUZZ_CHECK(++host_.confirmedCalls <= host_.accepted,
                   req.Method + " reached the app without the host's consent; lines written:\n" +
                       host_.transcript);
      }
    }
    auto answer = [&]() -> base::Result<ipc::Envelope> {
      if (cancelled(cancelFd, 0)) return base::Fail("context canceled", base::Cause::kCanceled);
      ipc::Envelope a;
      a.Type = std::string(ipc::kTypeReply);
      a.ReqID = req.ReqID;
      a.Method = req.Method;
      switch (mode) {
        case Mode::kHold: {
          {
            std::lock_guard lock(host_.mu);
            ++host_.held;
            ++host_.events;
            host_.changed.notify_all();
          }
          const bool gone = cancelled(cancelFd, 3);
          std::lock_guard lock(host_.mu);
          --host_.held;
          ++host_.events;
          if (gone) return base::Fail("context canceled", base::Cause::kCanceled);
          a.Payload = req.Payload;
          return a;
        }
        case Mode::kProgress:
          if (waiting) {
            waiting(1);
            waiting(2);
          }
          [[fallthrough]];
        case Mode::kEcho:
          a.Payload = req.Payload;
          return a;
        case Mode::kObject:
          a.Payload =
              R"({"id":"c_1","n":1.50,"e":-0.0E+10,"t":"\u003cb\u003e \"q\" \u2028","z":null})";
          return a;
        case Mode::kArray:
          a.Payload = R"([{"id":"c_1"},2,"x"])";
          return a;
        case Mode::kEmpty:
          return a;
        case Mode::kError:
          a.Type = std::string(ipc::kTypeErr);
          a.Error = "backend: POST /v1/x -> 402: \"over\" <budget>\n\xff\xfe\x01";
          return a;
        case Mode::kFailure:
          return base::Fail("ipc: read: connection reset by peer");
      }
      return a;
    }();
    std::lock_guard lock(host_.mu);
    ++host_.events;
    host_.changed.notify_all();
    return answer;
  }

 private:
  static bool cancelled(int fd, int ms) {
    pollfd p{.fd = fd, .events = POLLIN};
    return ::poll(&p, 1, ms) == 1;
  }

  Host& host_;
  std::array<Mode, 8> modes_;
  std::size_t calls_ = 0;  // guarded by host_.mu
};

// settle waits until the session has settled, or until nothing has moved for a while.
void settle(Host& h, long workers) {
  std::unique_lock lock(h.mu);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!h.Settled(workers) && std::chrono::steady_clock::now() < until) {
    const long before = h.events;
    h.changed.wait_for(lock, std::chrono::milliseconds(10));
    if (h.events == before && !h.Settled(workers)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControl) return 0;
  const int freeFd = lowestFreeFd();
  constexpr std::size_t kPages[] = {100, 7, 2, 1};
  constexpr std::size_t kQueues[] = {256, 4, 1, 0};
  const bool race = data[0] & 64;
  std::array<Mode, 8> modes{};
  const std::uint32_t bits = data[1] | (data[2] << 8) | (data[3] << 16);
  for (std::size_t i = 0; i < modes.size(); ++i)
    modes[i] = static_cast<Mode>((bits >> (3 * i)) & 7);

  const int workers = 1 + (data[0] & 3);
  Host host;
  FakeApp app(host, modes);
  {
    Session session(
        {.policy = policy(),
         .workers = workers,
         .maxQueued = kQueues[(data[0] >> 4) & 3],
         .pageSize = kPages[(data[0] >> 2) & 3]},
        app, [&host](std::string_view line) { host.Written(line); }, [](std::string_view) {});
    std::string_view in(reinterpret_cast<const char*>(data) + kControl, size - kControl);
    while (!in.empty()) {
      const std::size_t nl = in.find('\n');
      const std::string_view line = in.substr(0, nl);
      in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);

      // What the host expects of this line, as the protocol's reader sorts it.
      std::optional<std::string> cancels;
      auto msg = jsonrpc::Parse(line);
      if (!msg && msg.error().id != "null") {
        // A line that is no message but whose id could be read is answered under that id.
        std::lock_guard lock(host.mu);
        ++host.owed[msg.error().id];
        ++host.owedTotal;
      } else if (msg) {
        std::lock_guard lock(host.mu);
        switch (msg->kind) {
          case jsonrpc::Kind::kRequest: {
            ++host.owed[msg->id];
            ++host.owedTotal;
            const auto params = objectOf(msg->params);
            const auto meta =
                params ? objectOf(present(*params, "_meta").value_or("")) : std::nullopt;
            if (auto token = meta ? present(*meta, "progressToken") : std::nullopt) {
              host.tokens.insert(compactOf(*token));
            }
            break;
          }
          case jsonrpc::Kind::kNotification:
            if (msg->method == "notifications/cancelled") {
              const auto params = objectOf(msg->params);
              if (auto id = params ? present(*params, "requestId") : std::nullopt) {
                cancels = compactOf(*id);
              }
            }
            break;
          case jsonrpc::Kind::kResponse:
            // Only the first answer to a question that was asked counts; an answer to one not
            // (yet) asked must change nothing.
            if (host.open.erase(msg->id) == 1 && !msg->error) {
              const auto result = objectOf(msg->result);
              const auto content =
                  result ? objectOf(present(*result, "content").value_or("")) : std::nullopt;
              if (result && textOf(present(*result, "action")) == "accept" && content &&
                  present(*content, "confirm") == "true") {
                ++host.accepted;
              }
            }
            break;
        }
      }
      session.Handle(line);
      if (cancels) {
        // The call, if it was still in flight, must never be answered.
        std::lock_guard lock(host.mu);
        if (auto it = host.owed.find(*cancels); it != host.owed.end()) {
          host.owedTotal -= it->second;
          it->second = 0;
        }
      }
      if (!race) settle(host, workers);
    }
    session.Close();
    std::lock_guard lock(host.mu);
    host.closed = true;
    FUZZ_CHECK(host.owedTotal == 0, std::to_string(host.owedTotal) +
                                        " call(s) accepted and never answered; lines written:\n" +
                                        host.transcript);
    FUZZ_CHECK(host.held == 0, "a call still with the app after Close");
  }
  FUZZ_CHECK(lowestFreeFd() == freeFd, "a descriptor left behind by the session");
  return 0;
}
