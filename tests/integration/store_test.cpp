// The number store through the real binary: purchases on many connections at once are all
// recorded, and tellwyn.mynumber answers the recorded document compacted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "testing/mock_broker.hpp"
#include "testing/process.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_client.hpp"

namespace tellwyn::testing {
namespace {

// call sends one request on c and decodes the answer envelope.
ipc::Envelope call(UnixClient& c, std::string_view id, std::string_view method,
                   std::string_view payload = "") {
  // Failures here are only recorded, since a function that returns a value cannot use ASSERT. The
  // caller then gets a default envelope, and its own check of Type or Payload fails next.
  EXPECT_TRUE(c.SendFrame(RequestBody(id, method, payload)).has_value());
  auto body = c.ReadFrame(kWait);
  EXPECT_THAT(body, IsOk());
  if (!body) return {};
  auto env = ipc::DecodeEnvelope(*body);
  EXPECT_TRUE(env.has_value()) << *body;
  return env ? *env : ipc::Envelope{};
}

// Gives -1 when doc is no object, lacks "entries" or holds something other than an array there, so
// a broken store is never mistaken for an empty one, which gives 0.
int entryCount(std::string_view doc) {
  auto members = json::ObjectMap(doc);
  if (!members || !members->contains("entries")) return -1;
  auto elems = json::Elements(members->at("entries"));
  return elems ? static_cast<int>(elems->size()) : -1;
}

class StoreThroughApp : public ::testing::Test {
 protected:
  // The app inherits the umask. With 022 a file created as 0666 would end up 0644, so the 0600
  // checked later has to come from the app itself and not from a strict umask of the caller.
  void SetUp() override {
    ::umask(022);
    home_ = dir_.Path("home");
    auto env = HermeticEnv(home_);
    env["TELLWYN_BACKEND_URL"] = broker_.URL();
    auto app = Process::Spawn(
        {.args = {"-socket", dir_.Path("s"), "-identity", dir_.Path("id")}, .env = env});
    ASSERT_THAT(app, IsOk());
    app_ = std::move(*app);
    ASSERT_TRUE(app_->WaitForStderr("listening on", kWait)) << app_->Stderr();
  }
  void TearDown() override {
    // app_ is still null when the spawn in SetUp failed, and TearDown runs even then.
    if (app_) {
      app_->Signal(SIGTERM);
      app_->WaitExit(kWait);
    }
  }

  std::unique_ptr<UnixClient> connect() {
    auto c = UnixClient::Connect(dir_.Path("s"));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  std::string store() const { return home_ + "/.karvo/.tellwyn"; }

  // Members are destroyed in reverse order, so the directory goes last, after the app and the
  // broker that the app talks to.
  TempDir dir_;
  std::string home_;
  MockBroker broker_;
  std::unique_ptr<Process> app_;
};

TEST_F(StoreThroughApp, PurchasesOnManyConnectionsAreAllRecorded) {
  // The rule holds a reference to this local, so no purchase may reach the broker once the test
  // body has ended.
  std::atomic<int> sold{0};
  broker_.SetRule([&sold](const RecordedRequest& r) {
    if (r.method != "POST" || r.path != "/v1/numbers") return MockReply{404, R"({"error":"no"})"};
    const int n = sold++;
    // Each sale gets its own number: n = 0 gives num-0 with +14155551000, n = 31 gives num-31 with
    // +14155551031.
    return MockReply{200, R"({"id":"num-)" + std::to_string(n) + R"(","phoneNumber":"+1415555)" +
                              std::to_string(1000 + n) + R"(","status":"active","agentId":null})"};
  });

  auto first = connect();
  ASSERT_TRUE(first);
  ipc::Envelope empty = call(*first, "0", "tellwyn.mynumber");
  EXPECT_EQ(empty.Type, "reply");
  // Nothing has been bought yet, and that is answered with an empty list, not an error.
  EXPECT_EQ(empty.Payload, R"({"entries":[]})");

  constexpr int kBuyers = 32;
  // Every buyer connects first and then waits here, so the purchases are sent together and their
  // updates of the store overlap.
  std::latch start(kBuyers);
  std::vector<std::thread> buyers;
  // Sized up front: each thread writes only its own element, and the main thread reads them after
  // the joins, so no lock is needed.
  std::vector<std::string> results(kBuyers);
  for (int i = 0; i < kBuyers; ++i) {
    buyers.emplace_back([&, i] {
      auto c = connect();
      if (!c) return;
      start.arrive_and_wait();
      ipc::Envelope r = call(*c, std::to_string(i), "tellwyn.buy_number", R"({"country":"US"})");
      results[i] = r.Type == "reply" ? r.Payload : r.Type + ": " + r.Error;
    });
  }
  for (auto& t : buyers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.starts_with(R"({"id":"num-)")) << r;

  const std::string file = ReadWholeFile(store());
  // A lost update shows here: if two buyers extended the same old document, one entry would vanish
  // and the count would be 31.
  EXPECT_EQ(entryCount(file), kBuyers);
  EXPECT_TRUE(file.ends_with("}\n"));
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ipc::Envelope mine = call(*first, "mine", "tellwyn.mynumber", R"({"ignored":true})");
  EXPECT_EQ(mine.Type, "reply");
  // Compacting removes the indentation and the final newline, so the answer must hold the same
  // entries in the same order as the file.
  EXPECT_EQ(mine.Payload, *json::Compact(file));
}

TEST_F(StoreThroughApp, ReplyIsTheBrokerAnswerAndMyNumberIsCompacted) {
  const std::string answer = "{ \"id\" : \"n<1>\",\n  \"note\": \"a & b\" }";
  broker_.SetRule([&](const RecordedRequest&) { return MockReply{200, answer}; });
  auto c = connect();
  ASSERT_TRUE(c);
  ipc::Envelope bought = call(*c, "1", "tellwyn.buy_number", R"({"country":"CA"})");
  ASSERT_EQ(bought.Type, "reply") << bought.Error;
  EXPECT_EQ(bought.Payload, R"({"id":"n\u003c1\u003e","note":"a \u0026 b"})");

  EXPECT_EQ(ReadWholeFile(store()),
            "{\n  \"entries\": [\n    {\n      \"id\": \"n\\u003c1\\u003e\",\n"
            "      \"note\": \"a \\u0026 b\"\n    }\n  ]\n}\n");
  ipc::Envelope mine = call(*c, "2", "tellwyn.mynumber");
  EXPECT_EQ(mine.Payload, R"({"entries":[{"id":"n\u003c1\u003e","note":"a \u0026 b"}]})");

  // A failed purchase reaches the caller as an error and records nothing.
  broker_.SetRule([](const RecordedRequest&) { return MockReply{402, R"({"error":"budget"})"}; });
  ipc::Envelope refused = call(*c, "3", "tellwyn.buy_number", R"({"country":"US"})");
  EXPECT_EQ(refused.Type, "err");
  EXPECT_FALSE(refused.Error.empty());
  // The one entry is the purchase made before the refusal.
  EXPECT_EQ(entryCount(ReadWholeFile(store())), 1);
}

// A store that cannot be written costs the caller nothing: the same reply, no log line.
// The purchase went through at the broker, so its answer still reaches the caller; the log is
// the one place where the missing record can be seen.
TEST_F(StoreThroughApp, AStoreThatCannotBeWrittenIsLoggedOnceAndTheReplyIsUnchanged) {
  {
    // With a plain file at .karvo, every path below it fails with "not a directory". The inner
    // scope closes the stream before the purchase is made.
    std::ofstream blocker(home_ + "/.karvo", std::ios::binary);
    blocker << "a file where the directory belongs";
  }
  const std::string answer = R"({"id":"num-9","phoneNumber":"+14155550109"})";
  broker_.SetRule([&](const RecordedRequest&) { return MockReply{200, answer}; });
  auto c = connect();
  ASSERT_TRUE(c);
  ipc::Envelope bought = call(*c, "1", "tellwyn.buy_number", R"({"country":"US"})");
  EXPECT_EQ(bought.Type, "reply") << bought.Error;
  // This answer is already compact and has no characters to escape, so it must come back byte for
  // byte.
  EXPECT_EQ(bought.Payload, answer);
  ipc::Envelope mine = call(*c, "2", "tellwyn.mynumber");
  EXPECT_EQ(mine.Payload, R"({"entries":[]})");
  // The line was written before the reply, but reaches this process through a pipe of its own.
  ASSERT_TRUE(app_->WaitForStderr("not recorded", kWait)) << app_->Stderr();
  const auto lines = app_->StderrLines();
  // The first line is "listening on", the second the failed record, so the mynumber call has
  // logged nothing.
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  EXPECT_NE(lines[1].find("tellwyn-app: number store " + home_ +
                          "/.karvo/.tellwyn: 1 purchase "
                          "not recorded: lock " +
                          home_ + "/.karvo/.tellwyn.lock: not a directory"),
            std::string::npos)
      << lines[1];
}

// A FIFO in the store's place once held every work thread in open(2), and the next purchase,
// charged by the broker, never got its answer.
TEST_F(StoreThroughApp, AFifoInTheStoresPlaceHoldsNothingUp) {
  // Here the directory is real, so the store path itself is the obstacle. That mkdir succeeds also
  // shows that start-up does not create .karvo.
  ASSERT_EQ(::mkdir((home_ + "/.karvo").c_str(), 0700), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  const std::string answer = R"({"id":"num-9","phoneNumber":"+14155550109"})";
  broker_.SetRule([&](const RecordedRequest&) { return MockReply{200, answer}; });
  auto c = connect();
  ASSERT_TRUE(c);
  // The calls run one after another on one connection, so a single blocked open would leave its
  // call unanswered and end the test at that round.
  for (int i = 0; i < 40; ++i) {
    ipc::Envelope mine = call(*c, "m" + std::to_string(i), "tellwyn.mynumber");
    ASSERT_EQ(mine.Payload, R"({"entries":[]})");
  }
  ipc::Envelope bought = call(*c, "b", "tellwyn.buy_number", R"({"country":"US"})");
  EXPECT_EQ(bought.Type, "reply") << bought.Error;
  EXPECT_EQ(bought.Payload, answer);
  ASSERT_TRUE(app_->WaitForStderr("not recorded", kWait)) << app_->Stderr();
  EXPECT_NE(app_->Stderr().find("number store " + store() + " not used: " + store() +
                                " is not a regular file"),
            std::string::npos)
      << app_->Stderr();
}

}  // namespace
}  // namespace tellwyn::testing
