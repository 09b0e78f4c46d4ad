// The real binary under faults from outside: a broker that dies, refuses, resets, keeps silent or
// hangs up; the app killed or stopped in the middle of purchases; two apps sharing one home; a
// store on a full file system; a thousand peers that announce big frames and never send them.
// What must hold throughout: every call gets exactly one answer, nothing answered is lost from
// the store, and descriptors and memory come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "testing/mock_broker.hpp"
#include "testing/proc_stats.hpp"
#include "testing/process.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_client.hpp"

namespace tellwyn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A sanitized app keeps shadow memory and quarantines frees, so its resident size says nothing
// about what the code itself holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Outcome is what one call got back: exactly one reply or err envelope for its own id, or a
// description of what went wrong instead.
struct Outcome {
  enum Kind { kReply, kErr, kNothing } kind = kNothing;
  std::string text;  // payload, error text, or why there was no answer
};

Outcome callOnce(UnixClient& c, const std::string& id, std::string_view method,
                 std::string_view payload, std::chrono::milliseconds wait = kWait) {
  if (auto st = c.SendFrame(RequestBody(id, method, payload)); !st) {
    return {Outcome::kNothing, "send: " + st.error().text};
  }
  auto body = c.ReadFrame(wait);
  if (!body) return {Outcome::kNothing, "read: " + body.error().text};
  auto env = ipc::DecodeEnvelope(*body);
  if (!env) return {Outcome::kNothing, "undecodable answer: " + *body};
  if (env->ReqID != id) return {Outcome::kNothing, "answer for " + env->ReqID + ", not " + id};
  if (env->Type == "reply") return {Outcome::kReply, env->Payload};
  if (env->Type == "err") return {Outcome::kErr, env->Error};
  return {Outcome::kNothing, "answer of type " + env->Type};
}

std::map<std::string, std::string> appEnv(const std::string& home, const std::string& broker) {
  auto env = HermeticEnv(home);
  env["TELLWYN_BACKEND_URL"] = broker;
  return env;
}

// startApp runs the app on socket <dir>/<name>.s with its own identity file and waits until it
// listens.
std::unique_ptr<Process> startApp(const TempDir& dir, const std::string& name,
                                  const std::string& home, const std::string& broker) {
  auto p = Process::Spawn(
      {.args = {"-socket", dir.Path(name + ".s"), "-identity", dir.Path(name + ".id")},
       .env = appEnv(home, broker)});
  EXPECT_THAT(p, IsOk());
  if (!p) return nullptr;
  EXPECT_TRUE((*p)->WaitForStderr("listening on", kWait)) << (*p)->Stderr();
  return std::move(*p);
}

std::unique_ptr<UnixClient> connectTo(const std::string& path) {
  auto c = UnixClient::Connect(path);
  EXPECT_THAT(c, IsOk());
  return c ? std::move(*c) : nullptr;
}

// settledFds waits until the app's descriptor counts stop changing (connection threads close
// theirs a moment after the peer goes) and returns the last counts.
FdCounts settledFds(pid_t pid) {
  FdCounts last = OpenFds(pid).value_or(FdCounts{});
  const auto giveUp = Clock::now() + 5s;
  while (Clock::now() < giveUp) {
    std::this_thread::sleep_for(300ms);
    FdCounts now = OpenFds(pid).value_or(FdCounts{});
    if (now.total == last.total && now.tcp == last.tcp && now.local == last.local) return now;
    last = now;
  }
  return last;
}

// --- Broker faults under load --------------------------------------------------------------

// A phase is one state of the broker; the calls are booked under the phase in which their
// answer arrived, so a call that straddles a switch counts for the later phase.
struct PhaseTally {
  std::string name;
  std::atomic<int> replies{0}, errs{0};
  std::mutex mu;
  std::string sampleErr;
};

TEST(BrokerFaults, EveryCallIsAnsweredOnceWhileTheBrokerDiesResetsHangsUpAndKeepsSilent) {
  TempDir dir;
  MockBroker broker({.faults = true});
  auto app = startApp(dir, "app", dir.Path("home"), broker.URL());
  ASSERT_TRUE(app);
  const std::string sock = dir.Path("app.s");
  constexpr int kCallers = 8;

  // Warm up with the same number of connections as later, so the broker connections, curl's
  // loops and the connection threads exist once before the baseline is taken.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < kCallers; ++i) {
      warm.emplace_back([&, i] {
        auto c = connectTo(sock);
        if (!c) return;
        for (int n = 0; n < 3; ++n) {
          Outcome o = callOnce(*c, "w" + std::to_string(n), "tellwyn.get_agent",
                               R"({"agent_id":"a)" + std::to_string(i) + "\"}");
          EXPECT_EQ(o.kind, Outcome::kReply) << o.text;
        }
      });
    }
    for (auto& t : warm) t.join();
  }
  const FdCounts baseline = settledFds(app->pid());

  std::vector<std::unique_ptr<PhaseTally>> phases;
  std::atomic<PhaseTally*> current{nullptr};
  auto enter = [&](std::string name) {
    phases.push_back(std::make_unique<PhaseTally>());
    phases.back()->name = std::move(name);
    current = phases.back().get();
  };
  enter("answering");

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, unanswered{0};
  std::vector<std::atomic<int>> repliesSinceBack(kCallers);
  std::mutex failMu;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto c = connectTo(sock);
      if (!c) return;
      for (int n = 0; !stop; ++n) {
        const std::string id = std::to_string(i) + "-" + std::to_string(n);
        // A GET without a body and a POST with one, so both request shapes meet every fault.
        Outcome o = n % 2 == 0 ? callOnce(*c, id, "tellwyn.get_agent", R"({"agent_id":"a1"})")
                               : callOnce(*c, id, "tellwyn.create_contact", R"({"name":"Ada"})");
        ++calls;
        PhaseTally* ph = current.load();
        if (o.kind == Outcome::kReply) {
          ++ph->replies;
          ++repliesSinceBack[i];
        } else if (o.kind == Outcome::kErr) {
          ++ph->errs;
          std::lock_guard lock(ph->mu);
          if (ph->sampleErr.empty()) ph->sampleErr = o.text;
        } else {
          ++unanswered;
          std::lock_guard lock(failMu);
          failures.push_back("caller " + std::to_string(i) + " call " + id + ": " + o.text);
          return;  // the connection is no longer at a frame boundary
        }
      }
      // Exactly one answer per call: nothing may follow the last one.
      if (!c->NothingWithin(200ms)) {
        std::lock_guard lock(failMu);
        failures.push_back("caller " + std::to_string(i) + ": bytes after the last answer");
      }
    });
  }

  std::this_thread::sleep_for(1s);
  enter("killed (connections refused)");
  broker.Kill();
  std::this_thread::sleep_for(1s);
  enter("restarted");
  ASSERT_TRUE(broker.Start());
  std::this_thread::sleep_for(1s);
  enter("resetting connections");
  broker.SetFault(Fault::kReset);
  std::this_thread::sleep_for(1s);
  enter("closing without an answer");
  broker.SetFault(Fault::kClose);
  std::this_thread::sleep_for(1s);
  enter("silent");
  broker.SetFault(Fault::kSilent);
  std::this_thread::sleep_for(1500ms);
  {
    // Every caller now waits on a broker that says nothing; the app still answers others.
    auto other = connectTo(sock);
    ASSERT_TRUE(other);
    const auto t0 = Clock::now();
    Outcome o = callOnce(*other, "local", "tellwyn.mynumber", "{}");
    EXPECT_EQ(o.kind, Outcome::kReply) << o.text;
    std::cout << "[ figures  ] local call while the broker is silent answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
              << " ms\n";
  }
  // The route deadline (60 s) cannot be shortened from outside; the broker dying ends the
  // silent calls instead, which must then be answered as errors.
  enter("killed while silent, then back");
  for (auto& r : repliesSinceBack) r = 0;
  broker.Kill();
  // libcurl tries a request once more when a reused connection dies before any answer; let that
  // try meet the closed port, so the held calls end as errors.
  std::this_thread::sleep_for(500ms);
  broker.SetFault(Fault::kNone);
  ASSERT_TRUE(broker.Start());

  const auto giveUp = Clock::now() + kWait;
  auto allBack = [&] {
    for (auto& r : repliesSinceBack) {
      if (r < 3) return false;
    }
    return true;
  };
  while (!allBack() && Clock::now() < giveUp) std::this_thread::sleep_for(20ms);
  stop = true;
  for (auto& t : callers) t.join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_TRUE(allBack()) << "some callers got no reply after the broker came back";
  EXPECT_TRUE(app->Running());

  int answered = 0;
  for (const auto& ph : phases) {
    answered += ph->replies + ph->errs;
    std::cout << "[ figures  ] " << ph->name << ": " << ph->replies << " replies, " << ph->errs
              << " errs" << (ph->sampleErr.empty() ? "" : " (e.g. \"" + ph->sampleErr + "\")")
              << "\n";
  }
  EXPECT_EQ(answered, calls.load());
  EXPECT_GT(phases[0]->replies, 0);
  EXPECT_GT(phases[1]->errs, 0) << "a dead broker must give errors";
  EXPECT_GT(phases[2]->replies, 0) << "calls must succeed once the broker is back";
  EXPECT_GT(phases[3]->errs, 0);
  EXPECT_GT(phases[4]->errs, 0);
  EXPECT_EQ(phases[5]->replies, 0) << "a silent broker answered";
  EXPECT_GT(phases[6]->errs, 0) << "the calls held by the silent broker got no error";

  // The callers are gone: what is left are the listener, the app's own descriptors and the idle
  // broker connections, of which there can be no more than calls that ever ran at once.
  const FdCounts after = settledFds(app->pid());
  std::cout << "[ figures  ] " << calls.load() << " calls; app descriptors " << baseline.Describe()
            << " before, " << after.Describe() << " after\n";
  EXPECT_EQ(after.local, baseline.local);
  EXPECT_EQ(after.other, baseline.other);
  EXPECT_LE(after.tcp, kCallers);
  // Failed calls are the callers' business: the log holds the start-up line and nothing else
  // (no connection errors, and no sanitizer report from an instrumented app).
  EXPECT_EQ(app->StderrLines().size(), 1u) << app->Stderr();
}

// --- Purchases, the store, and stops -------------------------------------------------------

// sellUniqueNumbers answers every purchase with a number of its own, so the store shows exactly
// which answers were recorded.
void sellUniqueNumbers(MockBroker& broker, std::atomic<int>& sold) {
  broker.SetRule([&sold](const RecordedRequest& r) {
    if (r.method != "POST" || r.Target() != "/v1/numbers") {
      return MockReply{.body = R"({"error":"no"})"};
    }
    const int n = sold++;
    return MockReply{.body = R"({"id":"num-)" + std::to_string(n) + R"(","phoneNumber":"+1555)" +
                             std::to_string(1000000 + n) + R"(","status":"active"})"};
  });
}

// storedIDs reads the ids of the store's entries; nothing when the file is not a valid store.
std::optional<std::multiset<std::string>> storedIDs(const std::string& store) {
  const std::string doc = ReadWholeFile(store);
  if (!json::Valid(doc)) return std::nullopt;
  auto members = json::ObjectMap(doc);
  if (!members || !members->contains("entries")) return std::nullopt;
  auto elems = json::Elements(members->at("entries"));
  if (!elems) return std::nullopt;
  std::multiset<std::string> ids;
  for (std::string_view e : *elems) {
    auto m = json::ObjectMap(e);
    if (!m || !m->contains("id")) continue;
    if (auto id = json::Unquote(m->at("id"))) ids.insert(*id);
  }
  return ids;
}

std::string idOf(std::string_view payload) {
  auto m = json::ObjectMap(payload);
  if (!m || !m->contains("id")) return "";
  return json::Unquote(m->at("id")).value_or("");
}

// tempFiles lists the store's temporary files in dir.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".tellwyn.tmp-")) out.push_back(name);
  }
  return out;
}

// Buyers run purchases on their own connections until the app stops answering, remembering the
// id of every purchase whose reply arrived.
struct Buyers {
  std::mutex mu;
  std::set<std::string> answered;
  std::atomic<int> errs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // limit: purchases per connection, 0 for as many as the app answers.
  void Start(const std::string& sock, int count, int limit = 0) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, sock, i, limit] {
        auto c = UnixClient::Connect(sock);
        if (!c) return;
        for (int n = 0; !stop && (limit == 0 || n < limit); ++n) {
          const std::string id = std::to_string(i) + "-" + std::to_string(n);
          Outcome o = callOnce(**c, id, "tellwyn.buy_number", R"({"country":"US"})");
          if (o.kind == Outcome::kNothing) return;
          if (o.kind == Outcome::kErr) {
            ++errs;
            continue;
          }
          std::lock_guard lock(mu);
          answered.insert(idOf(o.text));
        }
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TEST(StopsDuringPurchases, NothingAnsweredIsLostAndNoTemporaryFileOutlivesItsWriter) {
  TempDir dir;
  MockBroker broker({.faults = true});
  std::atomic<int> sold{0};
  sellUniqueNumbers(broker, sold);
  const std::string home = dir.Path("home");
  const std::string store = home + "/.karvo/.tellwyn";
  constexpr int kBuyers = 16;

  const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  std::cout << "[ figures  ] seed " << seed << "\n";

  std::set<pid_t> killed;
  const int rounds[] = {SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL, SIGTERM};
  for (int r = 0; r < static_cast<int>(std::size(rounds)); ++r) {
    const int sig = rounds[r];
    SCOPED_TRACE("round " + std::to_string(r) + (sig == SIGKILL ? " (SIGKILL)" : " (SIGTERM)"));
    const int soldBefore = sold;
    auto app = startApp(dir, "app", home, broker.URL());
    ASSERT_TRUE(app);
    Buyers b;
    b.Start(dir.Path("app.s"), kBuyers);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
    ASSERT_TRUE(app->Signal(sig));
    auto st = app->WaitExit(kWait);
    b.stop = true;
    b.Join();
    ASSERT_TRUE(st.has_value());
    if (sig == SIGTERM) {
      EXPECT_TRUE(st->exited && st->code == 0)
          << "exited " << st->exited << " code " << st->code << " signal " << st->signal << "\n"
          << app->Stderr();
      EXPECT_EQ(tempFiles(home + "/.karvo"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(st->signal, SIGKILL);
    }

    // A fresh app's first purchase clears what killed writers left behind.
    for (const std::string& name : tempFiles(home + "/.karvo")) {
      const pid_t owner = std::atoi(name.c_str() + std::strlen(".tellwyn.tmp-"));
      EXPECT_FALSE(killed.contains(owner) && owner != app->pid())
          << name << " of a process killed in an earlier round is still there";
    }
    const int leftTemps = static_cast<int>(tempFiles(home + "/.karvo").size());
    if (sig == SIGKILL) killed.insert(app->pid());

    auto ids = storedIDs(store);
    ASSERT_TRUE(ids.has_value()) << "the store is not a valid document:\n" << ReadWholeFile(store);
    int lost = 0, recordedUnanswered = 0;
    for (const std::string& id : b.answered) {
      if (!ids->contains(id)) {
        ++lost;
        ADD_FAILURE() << id << " was answered but is not in the store";
      }
    }
    for (int n = soldBefore; n < sold; ++n) {
      const std::string id = "num-" + std::to_string(n);
      if (ids->contains(id) && !b.answered.contains(id)) ++recordedUnanswered;
    }
    for (const std::string& id : *ids) EXPECT_EQ(ids->count(id), 1u) << id;
    std::cout << "[ figures  ] round " << r << (sig == SIGKILL ? " SIGKILL" : " SIGTERM") << ": "
              << sold - soldBefore << " sold by the broker, " << b.answered.size() << " answered, "
              << b.answered.size() - lost << " of them recorded, " << lost << " lost, "
              << recordedUnanswered << " recorded without a reply, " << b.errs << " errs; "
              << leftTemps << " temporary files left\n";
    EXPECT_GT(b.answered.size(), 0u) << app->Stderr();
  }

  // The last round stopped cleanly; a killed writer's file, if any round left one, is gone.
  auto app = startApp(dir, "app", home, broker.URL());
  ASSERT_TRUE(app);
  Buyers last;
  last.Start(dir.Path("app.s"), 1, 1);
  last.Join();
  EXPECT_EQ(last.answered.size(), 1u);
  EXPECT_EQ(tempFiles(home + "/.karvo"), std::vector<std::string>{});
}

// A stop does not abort purchases in flight: the broker may charge for them whatever the app
// does. Each is waited for, recorded and answered while its caller is still there; every other
// call in flight is aborted at once, as before.
TEST(StopsDuringPurchases, PurchasesInFlightAreWaitedForRecordedAndAnswered) {
  TempDir dir;
  MockBroker broker({.faults = true});
  std::atomic<int> sold{0};
  sellUniqueNumbers(broker, sold);
  constexpr auto kBrokerTakes = 1500ms;
  broker.SetDelay(kBrokerTakes);
  const std::string home = dir.Path("home");
  auto app = startApp(dir, "app", home, broker.URL());
  ASSERT_TRUE(app);
  constexpr int kPurchases = 16;
  std::vector<std::unique_ptr<UnixClient>> buyers;
  for (int i = 0; i < kPurchases; ++i) {
    auto c = connectTo(dir.Path("app.s"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendFrame(RequestBody(std::to_string(i), "tellwyn.buy_number", "{}")));
    buyers.push_back(std::move(c));
  }
  auto other = connectTo(dir.Path("app.s"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SendFrame(RequestBody("usage", "tellwyn.usage", "")));
  ASSERT_TRUE(broker.WaitForRequests(kPurchases + 1, kWait))
      << broker.Requests().size() << " arrived";
  const auto t0 = Clock::now();
  ASSERT_TRUE(app->Signal(SIGTERM));

  // The other call ends at the stop, long before the broker would have answered it.
  auto body = other->ReadFrame(kWait);
  const auto otherAnswered = Clock::now() - t0;
  ASSERT_TRUE(body.has_value()) << body.error().text;
  auto env = ipc::DecodeEnvelope(*body);
  ASSERT_TRUE(env.has_value()) << *body;
  EXPECT_EQ(env->Type, "err") << *body;
  EXPECT_NE(env->Error.find("context canceled"), std::string::npos) << env->Error;
  EXPECT_LT(otherAnswered, kBrokerTakes);

  std::multiset<std::string> answered;
  for (int i = 0; i < kPurchases; ++i) {
    auto reply = buyers[i]->ReadFrame(kWait);
    ASSERT_TRUE(reply.has_value()) << "purchase " << i << ": " << reply.error().text;
    auto e = ipc::DecodeEnvelope(*reply);
    ASSERT_TRUE(e.has_value()) << *reply;
    EXPECT_EQ(e->Type, "reply") << *reply;
    EXPECT_EQ(e->ReqID, std::to_string(i));
    answered.insert(idOf(e->Payload));
  }
  auto st = app->WaitExit(kWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << app->Stderr();
  EXPECT_EQ(sold.load(), kPurchases);
  auto ids = storedIDs(home + "/.karvo/.tellwyn");
  ASSERT_TRUE(ids.has_value()) << ReadWholeFile(home + "/.karvo/.tellwyn");
  EXPECT_EQ(*ids, answered);
  EXPECT_EQ(ids->size(), std::size_t{kPurchases});
  EXPECT_EQ(app->Stderr().find("not recorded"), std::string::npos) << app->Stderr();
  std::cout << "[ figures  ] SIGTERM with " << kPurchases << " purchases in flight (broker takes "
            << kBrokerTakes.count() << " ms): other call answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(otherAnswered).count()
            << " ms, all purchases recorded and answered, exit after " << took.count() << " ms\n";
}

// Calls other than purchases held by a broker that never answers are cut off by the stop: the
// app ends at once with status 0.
TEST(StopsDuringPurchases, OtherCallsHeldByASilentBrokerEndAtTheStop) {
  TempDir dir;
  MockBroker broker({.faults = true});
  broker.SetFault(Fault::kSilent);
  const std::string home = dir.Path("home");
  auto app = startApp(dir, "app", home, broker.URL());
  ASSERT_TRUE(app);
  constexpr int kHeld = 8;
  std::vector<std::unique_ptr<UnixClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    auto c = connectTo(dir.Path("app.s"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->SendFrame(RequestBody(std::to_string(i), "tellwyn.get_number", R"({"number_id":"n1"})"))
            .has_value());
    held.push_back(std::move(c));
  }
  const auto t0 = Clock::now();
  ASSERT_TRUE(broker.WaitForRequests(kHeld, kWait))
      << broker.Requests().size() << " requests arrived";
  ASSERT_TRUE(app->Signal(SIGTERM));
  auto st = app->WaitExit(kWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << app->Stderr();

  // Connection tasks are not waited for: the process may end before a cancelled call's err
  // envelope or between its header and body writes, so a caller sees that envelope, the end of
  // the stream, or a torn frame; never a reply.
  int canceled = 0, closed = 0, torn = 0;
  for (auto& c : held) {
    auto body = c->ReadFrame(kWait);
    if (!body) {
      const bool eof = body.error().Is(base::Cause::kEndOfStream);
      EXPECT_TRUE(eof || body.error().Is(base::Cause::kUnexpectedEndOfStream)) << body.error().text;
      ++(eof ? closed : torn);
      continue;
    }
    auto env = ipc::DecodeEnvelope(*body);
    ASSERT_TRUE(env.has_value()) << *body;
    EXPECT_EQ(env->Type, "err") << *body;
    EXPECT_NE(env->Error.find("context canceled"), std::string::npos) << env->Error;
    ++canceled;
  }
  std::cout << "[ figures  ] " << kHeld << " held calls at SIGTERM: " << canceled
            << " answered \"context canceled\", " << closed << " closed before an answer, " << torn
            << " torn; exit after " << took.count() << " ms\n";
  EXPECT_FALSE(fs::exists(home + "/.karvo/.tellwyn"));
}

// A purchase the broker has answered but whose recording waits for another process's lock when
// the stop comes: released within the grace period, the entry still reaches the store; never
// released, the capture gives up and says so in the log. Either way the app ends with 0.
struct LockAtStop {
  const char* name;
  bool release;  // the other process lets go of the lock 300 ms after the stop
};

void PrintTo(const LockAtStop& l, std::ostream* os) { *os << l.name; }

class StopWhileLocked : public ::testing::TestWithParam<LockAtStop> {};

TEST_P(StopWhileLocked, AnAnsweredPurchaseIsRecordedOrReportedBeforeTheExit) {
  TempDir dir;
  MockBroker broker({.faults = true});
  broker.SetRule(
      [](const RecordedRequest&) { return MockReply{.body = R"({"id":"held-by-lock"})"}; });
  const std::string home = dir.Path("home");
  const std::string store = home + "/.karvo/.tellwyn";
  fs::create_directories(home + "/.karvo");
  const int lockFd = ::open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0) << std::strerror(errno);

  auto app = startApp(dir, "app", home, broker.URL());
  ASSERT_TRUE(app);
  auto c = connectTo(dir.Path("app.s"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendFrame(RequestBody("1", "tellwyn.buy_number", "{}")).has_value());
  ASSERT_TRUE(broker.WaitForRequests(1, kWait));
  // Let the capture start waiting for the lock well before the stop.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app->Signal(SIGTERM));
  if (GetParam().release) {
    std::this_thread::sleep_for(300ms);
    ::flock(lockFd, LOCK_UN);
  }
  auto st = app->WaitExit(kWait);
  ::close(lockFd);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0) << app->Stderr();

  // The stop waits for the reply too: the purchase was made, recorded or not.
  auto body = c->ReadFrame(kWait);
  ASSERT_TRUE(body.has_value()) << body.error().text;
  auto env = ipc::DecodeEnvelope(*body);
  ASSERT_TRUE(env.has_value()) << *body;
  EXPECT_EQ(env->Type, "reply") << *body;
  EXPECT_EQ(idOf(env->Payload), "held-by-lock") << *body;
  if (GetParam().release) {
    auto ids = storedIDs(store);
    ASSERT_TRUE(ids.has_value()) << ReadWholeFile(store);
    EXPECT_EQ(*ids, std::multiset<std::string>{"held-by-lock"});
    EXPECT_EQ(app->Stderr().find("not recorded"), std::string::npos) << app->Stderr();
  } else {
    EXPECT_FALSE(fs::exists(store));
    EXPECT_NE(app->Stderr().find("number store " + store + ": 1 purchase not recorded"),
              std::string::npos)
        << app->Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(Grace, StopWhileLocked,
                         ::testing::Values(LockAtStop{"LockReleased", true},
                                           LockAtStop{"LockNeverReleased", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Two processes, one home ---------------------------------------------------------------

// unrecordedInLog sums the purchases that the log lines of one app report as not recorded.
int unrecordedInLog(const Process& app, const std::string& store) {
  int sum = 0;
  const std::string head = "number store " + store + ": ";
  for (const std::string& line : app.StderrLines()) {
    const std::size_t at = line.find(head);
    if (at == std::string::npos || line.find("not recorded") == std::string::npos) continue;
    sum += std::atoi(line.c_str() + at + head.size());
  }
  return sum;
}

TEST(TwoAppsOneHome, EveryAnsweredPurchaseIsRecordedAndABlockedLockLosesNoneSilently) {
  TempDir dir;
  MockBroker broker({.faults = true});
  std::atomic<int> sold{0};
  sellUniqueNumbers(broker, sold);
  const std::string home = dir.Path("home");
  const std::string store = home + "/.karvo/.tellwyn";
  auto a = startApp(dir, "a", home, broker.URL());
  auto b = startApp(dir, "b", home, broker.URL());
  ASSERT_TRUE(a && b);

  Buyers both;
  both.Start(dir.Path("a.s"), 8, 25);
  both.Start(dir.Path("b.s"), 8, 25);
  both.Join();
  EXPECT_EQ(both.answered.size(), 400u);
  auto ids = storedIDs(store);
  ASSERT_TRUE(ids.has_value());
  int lost = 0;
  for (const std::string& id : both.answered) lost += ids->contains(id) ? 0 : 1;
  std::cout << "[ figures  ] shared home: " << both.answered.size() << " answered, " << ids->size()
            << " recorded, " << lost << " lost\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(ids->size(), both.answered.size());
  EXPECT_EQ(unrecordedInLog(*a, store) + unrecordedInLog(*b, store), 0);

  // A lock that can never be had: the purchases still reach their callers, the store is left
  // alone rather than written unlocked, and the log says how many went unrecorded.
  const std::string before = ReadWholeFile(store);
  fs::remove(store + ".lock");
  fs::create_directory(store + ".lock");
  Buyers blocked;
  blocked.Start(dir.Path("a.s"), 4, 10);
  blocked.Start(dir.Path("b.s"), 4, 10);
  blocked.Join();
  EXPECT_EQ(blocked.answered.size(), 80u);
  EXPECT_EQ(blocked.errs, 0);
  EXPECT_EQ(ReadWholeFile(store), before);
  // Each purchase's reply waits for its recording attempt, so the lines are all written; they
  // reach us through the pipe readers a moment later.
  int logged = 0;
  for (const auto giveUp = Clock::now() + kWait; Clock::now() < giveUp;
       std::this_thread::sleep_for(10ms)) {
    logged = unrecordedInLog(*a, store) + unrecordedInLog(*b, store);
    if (logged >= 80) break;
  }
  std::cout << "[ figures  ] blocked lock: " << blocked.answered.size() << " answered, " << logged
            << " reported as not recorded\n";
  EXPECT_EQ(logged, 80) << a->Stderr() << b->Stderr();
}

// --- A store that cannot grow --------------------------------------------------------------

// TmpfsMount mounts a small tmpfs and always unmounts it.
class TmpfsMount {
 public:
  // Mount gives the errno of a failed mount(2) as an error.
  static base::Result<std::unique_ptr<TmpfsMount>> Mount(const std::string& at, int kib) {
    fs::create_directories(at);
    const std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      return base::Fail(base::ErrnoError("mount", at, errno));
    }
    return std::unique_ptr<TmpfsMount>(new TmpfsMount(at));
  }
  ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  explicit TmpfsMount(std::string at) : at_(std::move(at)) {}
  std::string at_;
};

struct StoreLimit {
  const char* name;
  bool tmpfs;         // else a file size limit on the app
  const char* cause;  // what the log must name
};

// A failing row names its limit rather than dumping the record's bytes.
void PrintTo(const StoreLimit& l, std::ostream* os) { *os << l.name; }

class FullStore : public ::testing::TestWithParam<StoreLimit> {};

TEST_P(FullStore, PurchasesAreAnsweredTheFailureIsLoggedAndTheOldStoreStaysIntact) {
  const StoreLimit& p = GetParam();
  TempDir dir;
  const std::string home = dir.Path("home");
  const std::string karvo = home + "/.karvo";
  const std::string store = karvo + "/.tellwyn";
  std::unique_ptr<TmpfsMount> mount;
  if (p.tmpfs) {
    auto m = TmpfsMount::Mount(karvo, 16);
    if (!m) GTEST_SKIP() << m.error().text << "; the file size limit case covers this";
    mount = std::move(*m);
  }
  std::string old = "{\n  \"entries\": [\n";
  for (int i = 0; i < 3; ++i) {
    old += std::string(i ? ",\n" : "") + "    {\n      \"id\": \"old-" + std::to_string(i) +
           "\",\n      \"phoneNumber\": \"+1555000000" + std::to_string(i) + "\"\n    }";
  }
  old += "\n  ]\n}\n";
  fs::create_directories(karvo);
  { std::ofstream(store, std::ios::binary) << old; }

  // One answer far larger than the room left (tmpfs) or the file size allowed.
  const std::string big = R"({"id":"big","note":")" + std::string(40000, 'x') + "\"}";
  const std::string small = R"({"id":"small"})";
  MockBroker broker({.faults = true});
  std::atomic<bool> sellBig{true};
  broker.SetRule([&](const RecordedRequest&) { return MockReply{.body = sellBig ? big : small}; });

  SpawnOptions opts{.args = {"-socket", dir.Path("s"), "-identity", dir.Path("id")},
                    .env = appEnv(home, broker.URL())};
  if (!p.tmpfs) {
    // The shell ignores SIGXFSZ and the app inherits that, so an oversized write fails with
    // EFBIG instead of killing the process.
    opts.args.insert(opts.args.begin(), {"-c", "trap '' XFSZ; exec \"$0\" \"$@\"", opts.binary});
    opts.binary = "/bin/sh";
  }
  auto spawned = Process::Spawn(opts);
  ASSERT_THAT(spawned, IsOk());
  auto app = std::move(*spawned);
  if (!p.tmpfs) {
    const rlimit limit{old.size() + 200, old.size() + 200};
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(app->WaitForStderr("listening on", kWait)) << app->Stderr();
  auto c = connectTo(dir.Path("s"));
  ASSERT_TRUE(c);

  Outcome bought = callOnce(*c, "1", "tellwyn.buy_number", "{}");
  EXPECT_EQ(bought.kind, Outcome::kReply) << bought.text;
  EXPECT_EQ(bought.text, big);
  EXPECT_EQ(ReadWholeFile(store), old);
  EXPECT_EQ(tempFiles(karvo), std::vector<std::string>{});
  // The line is written before the reply, but reaches us through a pipe reader of its own.
  EXPECT_TRUE(app->WaitForStderr("not recorded", kWait)) << app->Stderr();
  const std::string log = app->Stderr();
  EXPECT_NE(log.find("number store " + store + ": 1 purchase not recorded"), std::string::npos)
      << log;
  EXPECT_NE(log.find(p.cause), std::string::npos) << log;

  // Room for a small rewrite: the store takes it on top of the old entries.
  sellBig = false;
  Outcome second = callOnce(*c, "2", "tellwyn.buy_number", "{}");
  EXPECT_EQ(second.kind, Outcome::kReply) << second.text;
  auto ids = storedIDs(store);
  ASSERT_TRUE(ids.has_value()) << ReadWholeFile(store);
  EXPECT_EQ(*ids, (std::multiset<std::string>{"old-0", "old-1", "old-2", "small"}));

  app->Signal(SIGTERM);
  auto st = app->WaitExit(kWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, FullStore,
                         ::testing::Values(StoreLimit{"SmallTmpfs", true,
                                                      "no space left on device"},
                                           StoreLimit{"FileSizeLimit", false, "file too large"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Peers that leave ------------------------------------------------------------------------

// Peers that send a call and leave at once: each call is ended as its peer goes, instead of
// holding a connection and a broker request until its deadline, so with a low descriptor limit
// the app neither runs out nor stops accepting; where accept does run short, it waits and retries.
TEST(PeersThatLeave, FourHundredCallsWithoutCallersDoNotEndTheApp) {
  constexpr int kPeers = 400;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;  // the broker's connections are held here
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  TempDir dir;
  MockBroker broker({.faults = true});
  auto app = startApp(dir, "app", dir.Path("home"), broker.URL());
  ASSERT_TRUE(app);
  const std::string sock = dir.Path("app.s");
  // One call on each loop first, while descriptors are plenty: UBSan checks the dynamic type of
  // an object it meets for the first time through a pipe of its own, which it cannot open once
  // the app is out of descriptors. Connections go to the loops in turn.
  {
    std::vector<std::unique_ptr<UnixClient>> warm;
    for (int i = 0; i < 4; ++i) {
      warm.push_back(connectTo(sock));
      ASSERT_TRUE(warm.back());
    }
    for (auto& c : warm) ASSERT_EQ(callOnce(*c, "warm", "tellwyn.usage", "").kind, Outcome::kReply);
  }
  broker.SetFault(Fault::kSilent);
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(app->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  int sent = 0;
  for (int i = 0; i < kPeers; ++i) {
    auto c = UnixClient::Connect(sock);
    ASSERT_TRUE(c.has_value()) << "peer " << i << ": " << c.error().text << "\n" << app->Stderr();
    if ((*c)->SendFrame(RequestBody(std::to_string(i), "tellwyn.usage", "")).has_value()) ++sent;
  }
  EXPECT_EQ(sent, kPeers);
  // Once the app has taken them all, its descriptor count settles; none of them is answered.
  const FdCounts held = settledFds(app->pid());
  broker.SetFault(Fault::kNone);
  auto late = connectTo(sock);
  ASSERT_TRUE(late) << app->Stderr();
  Outcome o = callOnce(*late, "late", "tellwyn.usage", "");
  EXPECT_EQ(o.kind, Outcome::kReply) << o.text << "\n" << app->Stderr();
  EXPECT_TRUE(app->Running()) << app->Stderr();
  std::cout << "[ figures  ] " << kPeers << " peers left with a call each ("
            << broker.Requests().size()
            << " reached the broker) under a 256-descriptor limit: app descriptors afterwards "
            << held.Describe() << "; accept back-off episodes logged: "
            << (app->Stderr().find("(retrying)") == std::string::npos ? "none" : "yes") << "\n";
  EXPECT_LT(held.total, 64) << "calls whose callers left still hold descriptors";
}

// --- Peers that announce big frames --------------------------------------------------------

TEST(PartialFrames, AThousandAnnouncedMebibytesCostLittleMemoryAndOthersAreStillAnswered) {
  constexpr int kPeers = 1000;
  // Both ends of every connection live here and in the app; the hard limit allows it.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur < 2 * kPeers + 100) {
    rlimit raised = nofile;
    raised.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4 * kPeers);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  ASSERT_GE(nofile.rlim_cur, rlim_t{2 * kPeers + 100}) << "hard limit too low";

  TempDir dir;
  auto app = startApp(dir, "app", dir.Path("home"), "http://127.0.0.1:1");
  ASSERT_TRUE(app);
  const std::string sock = dir.Path("app.s");
  {
    auto c = connectTo(sock);
    ASSERT_TRUE(c);
    EXPECT_EQ(callOnce(*c, "warm", "tellwyn.help", "{}").kind, Outcome::kReply);
  }
  const FdCounts fdsBefore = settledFds(app->pid());
  const std::size_t rssBefore = ResidentBytes(app->pid()).value_or(0);

  // Each announces 1 MiB - 1 bytes and sends the first few.
  const std::string start = std::string("\x00\x0f\xff\xff", 4) + R"({"type":"req")";
  std::vector<std::unique_ptr<UnixClient>> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto c = connectTo(sock);
    ASSERT_TRUE(c) << "peer " << i;
    ASSERT_TRUE(c->Send(start).has_value());
    peers.push_back(std::move(c));
  }
  // All of them accepted, with a thread each, and their bytes read.
  const FdCounts fdsHeld = settledFds(app->pid());
  EXPECT_GE(fdsHeld.local, fdsBefore.local + kPeers);
  const std::size_t rssHeld = ResidentBytes(app->pid()).value_or(0);

  auto late = connectTo(sock);
  ASSERT_TRUE(late);
  const auto t0 = Clock::now();
  Outcome o = callOnce(*late, "late", "tellwyn.help", "{}");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  EXPECT_EQ(o.kind, Outcome::kReply) << o.text;

  const double announcedMB = kPeers * 1048575.0 / 1e6;
  const double grownMB = (static_cast<double>(rssHeld) - static_cast<double>(rssBefore)) / 1e6;
  std::cout << "[ figures  ] " << kPeers << " peers announcing " << announcedMB
            << " MB in all: VmRSS " << rssBefore / 1000000.0 << " MB before, "
            << rssHeld / 1000000.0 << " MB while held (+" << grownMB
            << " MB); a new connection answered in " << took.count() << " ms; descriptors "
            << fdsBefore.Describe() << " -> " << fdsHeld.Describe() << "\n";
  if (!kSanitized) {
    EXPECT_LT(grownMB, 150.0) << "memory follows the announced lengths, not the bytes received";
  }

  peers.clear();
  late.reset();
  const FdCounts fdsAfter = settledFds(app->pid());
  std::cout << "[ figures  ] after the peers left: descriptors " << fdsAfter.Describe() << "\n";
  EXPECT_EQ(fdsAfter.total, fdsBefore.total);
  EXPECT_TRUE(app->Running());
}

}  // namespace
}  // namespace tellwyn::testing
