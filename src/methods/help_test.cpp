#include "methods/help.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "methods/routes.hpp"
#include "testing/status_matchers.hpp"

using ::tellwyn::testing::IsOk;

namespace tellwyn::methods {
namespace {

std::string answer(const ipc::Handler& h, std::string payload = "") {
  ipc::Envelope req;
  req.Type = "req";
  req.Method = "tellwyn.help";
  req.Payload = std::move(payload);
  ipc::Answer a = ipc::CallAndWait(h, base::Context(), req);
  EXPECT_FALSE(a.error.has_value());
  return std::string(ipc::PayloadText(a));
}

std::vector<std::string> memberNames(std::string_view obj) {
  std::vector<std::string> names;
  auto ms = json::Members(obj);
  EXPECT_TRUE(ms.has_value());
  if (ms) {
    for (const auto& m : *ms) names.push_back(m.name);
  }
  return names;
}

std::string_view member(std::string_view obj, const std::string& name) {
  auto m = json::ObjectMap(obj);
  EXPECT_TRUE(m.has_value());
  if (!m || !m->contains(name)) return {};
  return m->at(name);
}

std::vector<std::string_view> elements(std::string_view arr) {
  auto e = json::Elements(arr);
  EXPECT_TRUE(e.has_value());
  return e ? *e : std::vector<std::string_view>{};
}

std::string text(std::string_view value) {
  auto t = json::Unquote(value);
  return t ? *t : "<not a string>";
}

std::vector<std::string> methodNames(std::string_view arr) {
  std::vector<std::string> names;
  for (auto e : elements(arr)) names.push_back(text(member(e, "method")));
  return names;
}

class HelpDocument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    doc_ = new std::string(answer(helpHandler("unknown", "https://broker.example.test")));
  }
  static void TearDownTestSuite() { delete doc_; }
  static const std::string& doc() { return *doc_; }

 private:
  static std::string* doc_;
};
std::string* HelpDocument::doc_ = nullptr;

TEST_F(HelpDocument, QuotedPassagesAreThereByteForByte) {
  ASSERT_TRUE(json::Valid(doc()));
  const char* pieces[] = {
      R"j("planes":{"cloud":"brokered to the tellwyn cloud as you — may debit credit; your resources are isolated per user","local":"runs on THIS host via the local CLI — free, offline, no account"})j",
      R"j("duration_classes":{"fast":"\u003c~1s — status or cheap call","med":"~1-5s — moderate work","slow":"~5-30s — heavy / multi-step"})j",
      R"j({"method":"tellwyn.usage_daily","plane":"cloud","kind":"utility","summary":"Daily usage breakdown for the last N days (max 365). Read-only.","params":{"days":"string — how many days back (default 30, max 365)"},"duration":"fast"})j",
      R"j({"method":"tellwyn.help","plane":"local","kind":"meta","summary":"This document — methods grouped by plane (local vs cloud), with params, latency, and cost.","duration":"fast","typical_roundtrip":"instant (local, no backend call)"})j",
      R"j({"app":"io.karvo.tellwyn","version":"unknown","description":"Give your AI agent a real US/Canada phone number: place and receive voice calls, send and receive SMS/iMessage, and hold threaded conversations — all over REST, metered per user against a $5 budget.","backend":"https://broker.example.test",)j",
      // A quote inside a text is escaped; non-ASCII stays raw.
      R"j("enableBackchannel":"boolean — agent interjects \"mhmm\" while listening (default true)")j",
      R"j("interruptionSensitivity":"number — 0.0–1.0, how easily callers can barge in (default 0.8)")j",
  };
  for (const char* p : pieces) {
    EXPECT_NE(doc().find(p), std::string::npos) << p;
  }
  EXPECT_EQ(doc().find('<'), std::string::npos);
  EXPECT_LT(doc().size(), 1048576u);
}

// The texts use four non-ASCII characters and no others: a hyphen or quote "tidied" into a
// look-alike, or a dash lost to ASCII, changes what agents read.
TEST_F(HelpDocument, NonASCIIIsExactlyTheFourPunctuationMarks) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < doc().size();) {
    const auto lead = static_cast<unsigned char>(doc()[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (n > 1) seen.insert(doc().substr(i, n));
    i += n;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"\u2013", "\u2014", "\u2026", "\u2192"}));
}

TEST_F(HelpDocument, MemberOrder) {
  EXPECT_EQ(
      memberNames(doc()),
      (std::vector<std::string>{"app", "version", "description", "backend", "planes",
                                "duration_classes", "local_methods", "cloud_methods", "methods"}));
  auto createAgent = elements(member(doc(), "methods"))[7];
  EXPECT_EQ(memberNames(createAgent),
            (std::vector<std::string>{"method", "plane", "kind", "summary", "params", "duration"}));
  EXPECT_EQ(memberNames(member(createAgent, "params")),
            (std::vector<std::string>{
                "ambientSound", "beginMessage", "denoisingMode", "enableBackchannel",
                "enableMessaging", "interruptionSensitivity", "language", "maxSilenceMs",
                "modelTier", "name", "sttMode", "systemPrompt", "transferNumber", "voice",
                "voiceMode", "voiceSpeed", "voicemailMessage"}));
}

TEST_F(HelpDocument, MethodListsByPlane) {
  std::vector<std::string> all;
  for (const auto& m : helpMethods()) all.push_back(m.Method);
  ASSERT_EQ(all.size(), 54u);
  EXPECT_EQ(methodNames(member(doc(), "methods")), all);
  EXPECT_EQ(methodNames(member(doc(), "local_methods")),
            (std::vector<std::string>{"tellwyn.mynumber", "tellwyn.help"}));
  EXPECT_EQ(methodNames(member(doc(), "cloud_methods")),
            std::vector<std::string>(all.begin(), all.begin() + 52));

  // Each row is written identically in its plane list and in the full list.
  auto local = elements(member(doc(), "local_methods"));
  auto cloud = elements(member(doc(), "cloud_methods"));
  auto every = elements(member(doc(), "methods"));
  for (std::size_t i = 0; i < every.size(); ++i) {
    EXPECT_EQ(every[i], i < 52 ? cloud[i] : local[i - 52]) << i;
  }
}

TEST_F(HelpDocument, OptionalMembers) {
  const std::set<std::string> withoutParams = {
      "tellwyn.usage",       "tellwyn.usage_by_number", "tellwyn.list_voices",
      "tellwyn.get_webhook", "tellwyn.delete_webhook",  "tellwyn.mynumber",
      "tellwyn.help"};
  const std::set<std::string> medium = {"tellwyn.create_agent", "tellwyn.update_agent",
                                        "tellwyn.buy_number", "tellwyn.send_message",
                                        "tellwyn.place_call"};
  for (auto e : elements(member(doc(), "methods"))) {
    const std::string name = text(member(e, "method"));
    SCOPED_TRACE(name);
    auto members = memberNames(e);
    auto has = [&](const char* k) {
      return std::find(members.begin(), members.end(), k) != members.end();
    };
    EXPECT_FALSE(has("cost"));
    EXPECT_EQ(has("typical_roundtrip"), name == "tellwyn.help");
    EXPECT_EQ(has("params"), !withoutParams.contains(name));
    if (has("params")) {
      EXPECT_NE(member(e, "params"), "{}");
    }
    EXPECT_EQ(text(member(e, "duration")), medium.contains(name) ? "med" : "fast");
  }
}

// The reply carries the stored bytes unscanned, so they must already be exactly what compacting
// them would give: otherwise the wire would differ from what the envelope writer makes.
TEST(HelpHandler, AnswersTheSameBytesWhichAreAlreadyCompactAndEscaped) {
  auto h = helpHandler("1.2.3", "http://127.0.0.1:9/base?x=<&>\u2028");
  const std::string first = answer(h);
  const std::string second = answer(h, R"({"anything":[1,2,3]})");
  EXPECT_EQ(first, second);
  auto compacted = json::Compact(first);
  ASSERT_THAT(compacted, IsOk());
  EXPECT_EQ(*compacted, first);
  EXPECT_EQ(member(second, "version"), R"("1.2.3")");
  EXPECT_EQ(member(second, "backend"), R"("http://127.0.0.1:9/base?x=\u003c\u0026\u003e\u2028")");

  std::string empty = answer(helpHandler("", ""));
  EXPECT_EQ(member(empty, "version"), R"("")");
  EXPECT_EQ(member(empty, "backend"), R"("")");
}

TEST(HelpHandler, ShowsTheBrokerUrlWithoutItsPassword) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://alice:hunter2@broker.example/x", R"("https://***@broker.example/x")"},
      {"alice:hunter2@broker.example/x", R"("***@broker.example/x")"},
      {"https://broker.example/x@y", R"("https://broker.example/x@y")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(member(answer(helpHandler("1", c.url)), "backend"), c.want);
  }
}

TEST(EncodeHelpDoc, WritesRecordsInFieldOrderAndLeavesOutEmptyOptionals) {
  methodDoc full{
      "m.a",  "cloud", "utility", "a \"q\" <b> & é\n", {{"z", "1"}, {"B", "2"}, {"a", "3"}},
      "fast", "cheap", "1s"};
  methodDoc bare{"m.b", "Cloud", "meta", "", {}, "", "", ""};
  helpDoc doc;
  doc.Planes = {{"b", "2"}, {"a", "1"}};
  doc.CloudMethods = {full};
  doc.Methods = {full, bare};
  EXPECT_EQ(internal::EncodeHelpDoc(doc),
            R"({"app":"","version":"","description":"","backend":"","planes":{"a":"1","b":"2"},)"
            R"("duration_classes":{},"local_methods":[],"cloud_methods":[)"
            R"({"method":"m.a","plane":"cloud","kind":"utility",)"
            R"("summary":"a \"q\" \u003cb\u003e \u0026 é\n","params":{"B":"2","a":"3","z":"1"},)"
            R"("duration":"fast","cost":"cheap","typical_roundtrip":"1s"}],"methods":[)"
            R"({"method":"m.a","plane":"cloud","kind":"utility",)"
            R"("summary":"a \"q\" \u003cb\u003e \u0026 é\n","params":{"B":"2","a":"3","z":"1"},)"
            R"("duration":"fast","cost":"cheap","typical_roundtrip":"1s"},)"
            R"({"method":"m.b","plane":"Cloud","kind":"meta","summary":"","duration":""}]})");
}

TEST(SplitPlanes, OnlyTheExactWordCloudIsCloud) {
  std::vector<methodDoc> ms(5);
  const char* planes[] = {"cloud", "local", "Cloud", "cloud ", "cloud"};
  for (int i = 0; i < 5; ++i) {
    ms[i].Method = std::to_string(i);
    ms[i].Plane = planes[i];
  }
  auto [local, cloud] = internal::splitPlanes(ms);
  auto names = [](const std::vector<methodDoc>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.Method);
    return out;
  };
  EXPECT_EQ(names(local), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(names(cloud), (std::vector<std::string>{"0", "4"}));
}

// The help rows describe the same parameters that the route table forwards.
TEST(HelpMethods, CloudParamsMatchTheRouteTable) {
  const auto& routes = CloudRoutes();
  const auto& rows = helpMethods();
  ASSERT_EQ(routes.size(), 52u);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const route& r = routes[i].r;
    SCOPED_TRACE(routes[i].name);
    EXPECT_EQ(rows[i].Method, routes[i].name);
    std::set<std::string> want;
    for (const auto* list :
         {&r.pathParams, &r.rawPathParams, &r.queryParams, &r.bodyParams, &r.headerParams}) {
      want.insert(list->begin(), list->end());
    }
    std::set<std::string> got;
    for (const auto& [name, desc] : rows[i].Params) {
      got.insert(name);
      EXPECT_TRUE(desc.starts_with("string") || desc.starts_with("number") ||
                  desc.starts_with("boolean") || desc.starts_with("array") ||
                  desc.starts_with("object"))
          << name << ": " << desc;
    }
    EXPECT_EQ(got, want);
  }
}

// A description is its type, " (required)" when the caller must give it, then " — " and a text;
// every path parameter is required, since a call without it is refused before sending.
TEST(HelpMethods, DescriptionsNameTypeAndRequirement) {
  const auto& routes = CloudRoutes();
  const auto& rows = helpMethods();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Method);
    for (const auto& [name, desc] : rows[i].Params) {
      SCOPED_TRACE(name);
      std::string_view rest = desc;
      const std::string_view type = rest.substr(0, rest.find_first_of(" "));
      EXPECT_TRUE(type == "string" || type == "number" || type == "boolean" || type == "array" ||
                  type == "object")
          << desc;
      rest.remove_prefix(type.size());
      const bool required = rest.starts_with(" (required)");
      if (required) rest.remove_prefix(std::string_view(" (required)").size());
      EXPECT_TRUE(rest.starts_with(" \u2014 ") && rest.size() > 5) << desc;
      if (i < routes.size()) {
        const auto& path = routes[i].r.pathParams;
        if (std::find(path.begin(), path.end(), name) != path.end()) {
          EXPECT_TRUE(required) << desc;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tellwyn::methods
