/*
 * Pins the JSON form of an envelope in both directions: envelopes with the exact bytes
 * EncodeEnvelope must give, bodies with the fields DecodeEnvelope must fill, and a round trip that
 * joins the two. Refusals are checked by their whole text. Where the json module words the fault,
 * the expected text mostly comes from calling that module on the same fragment. The tests share no
 * state, and table rows are traced by name or body, so a failure tells which input caused it.
 */
#include "ipc/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/json.hpp"
#include "testing/status_matchers.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::ipc {
namespace {

// errText is the error text the json module gives for a failing call; the expectations below use
// it so they follow that module's wording exactly.
template <class R>
std::string errText(const R& r) {
  // A call that succeeds against expectation yields this marker, since error() may only be read
  // when there is no value.
  return r.has_value() ? std::string("<no error>") : r.error().text;
}

// An empty type or req_id is still written, while the other members vanish at empty text or
// version 0. Payload is absent only when its string is empty, so the four characters null are
// written. INT64_MIN gives the longest version, 20 characters, which must fit the 24-byte buffer
// in appendHead.
TEST(EncodeEnvelope, WritesKeysInFieldOrderAndLeavesEmptyOnesOut) {
  struct Row {
    const char* name;
    Envelope env;
    std::string want;
  };
  const Row rows[] = {
      {"empty envelope keeps type and req_id", {}, R"({"type":"","req_id":""})"},
      {"an err answer carries no payload or method",
       {.Type = "err", .ReqID = "1", .Error = "method not found: x"},
       R"({"type":"err","req_id":"1","error":"method not found: x"})"},
      {"every field",
       {.Type = "req",
        .ReqID = "a",
        .Method = "m",
        .AppID = "app",
        .ManifestVersion = 7,
        .Payload = R"({"x":1})",
        .Error = "e"},
       R"({"type":"req","req_id":"a","method":"m","app_id":"app","manifest_version":7,"payload":{"x":1},"error":"e"})"},
      {"negative manifest version",
       {.Type = "req", .ManifestVersion = INT64_MIN},
       R"({"type":"req","req_id":"","manifest_version":-9223372036854775808})"},
      {"payload compacted, escapes and numbers kept as written",
       {.Type = "reply",
        .Payload = " { \"a\" : \"<&>\" ,\n \"b\" : [ 1 , 2.50 ] , \"c\":\"\\u0041\" } "},
       R"({"type":"reply","req_id":"","payload":{"a":"\u003c\u0026\u003e","b":[1,2.50],"c":"\u0041"}})"},
      {"payload null is written, not left out",
       {.Type = "reply", .ReqID = "n", .Payload = "null"},
       R"({"type":"reply","req_id":"n","payload":null})"},
      {"texts escaped",
       {.Type = "err", .ReqID = "<&>", .Error = "a\"b\\c\nd\x01 \xff \xe2\x80\xa8 \xc3\xa9"},
       R"({"type":"err","req_id":"\u003c\u0026\u003e","error":"a\"b\\c\nd\u0001 \ufffd \u2028 é"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = EncodeEnvelope(row.env);
    // Stops the whole test, later rows included, because *got below needs a value.
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, row.want);
  }
}

TEST(EncodeEnvelope, InvalidPayloadIsAnError) {
  for (std::string payload : {"{", "nul", "[1,]", "1 2", "'x'"}) {
    SCOPED_TRACE(payload);
    auto got = EncodeEnvelope({.Type = "reply", .Payload = payload});
    // The prefix is AppendEnvelope's own; the rest holds only while AppendCompact and Validate
    // word the same fault alike.
    EXPECT_THAT(got, HasErrorText("json: error calling MarshalJSON for type json.RawMessage: " +
                                  errText(json::Validate(payload))));
  }
}

TEST(DecodeEnvelope, FillsFields) {
  struct Row {
    const char* name;
    std::string body;
    Envelope want;
  };
  // Null depends on the field: a payload takes it as the text null, even over an earlier object,
  // while other fields skip it, so "req" followed by null stays "req". Keys match without regard
  // to case, which makes type and TYPE duplicates, and the later one wins.
  const Row rows[] = {
      {"all fields",
       R"({"type":"req","req_id":"r1","method":"tellwyn.help","app_id":"a","manifest_version":42,"payload":{"k":"v"},"error":"e"})",
       {"req", "r1", "tellwyn.help", "a", 42, R"({"k":"v"})", "e"}},
      {"keys in another case",
       R"({"TYPE":"req","Method":"m","REQ_ID":"r","Payload":1})",
       {.Type = "req", .ReqID = "r", .Method = "m", .Payload = "1"}},
      {"last duplicate wins",
       R"({"type":"reply","TYPE":"req","method":"a","method":"b"})",
       {.Type = "req", .Method = "b"}},
      {"null leaves a field as it is",
       R"({"type":"req","type":null,"req_id":null,"manifest_version":null,"error":null})",
       {.Type = "req"}},
      {"payload keeps its exact bytes",
       "{\"payload\" : [1, 2 ,{\"a\" : \"\\u0041\"}]\n}",
       {.Payload = R"([1, 2 ,{"a" : "\u0041"}])"}},
      {"payload null kept", R"({"type":"req","payload":null})", {.Type = "req", .Payload = "null"}},
      {"later payload null replaces earlier",
       R"({"payload":{"a":1},"payload":null})",
       {.Payload = "null"}},
      {"unknown keys ignored",
       R"({"x":[1,{"type":"no"}],"type":"req","extra":null})",
       {.Type = "req"}},
      {"escapes in texts resolved",
       R"({"method":"tellwyn.\u0068elp","req_id":"\u00e9"})",
       {.ReqID = "\xc3\xa9", .Method = "tellwyn.help"}},
      {"negative manifest version", R"({"manifest_version":-3})", {.ManifestVersion = -3}},
      {"white space around the value", " \t\r\n{}\n ", {}},
      {"null body gives an empty envelope", "null", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = DecodeEnvelope(row.body);
    ASSERT_THAT(got, IsOk());
    // Envelope declares no operator==, so a field added to it goes unchecked until it gets a line
    // here and in the round trip.
    EXPECT_EQ(got->Type, row.want.Type);
    EXPECT_EQ(got->ReqID, row.want.ReqID);
    EXPECT_EQ(got->Method, row.want.Method);
    EXPECT_EQ(got->AppID, row.want.AppID);
    EXPECT_EQ(got->ManifestVersion, row.want.ManifestVersion);
    EXPECT_EQ(got->Payload, row.want.Payload);
    EXPECT_EQ(got->Error, row.want.Error);
  }
}

TEST(DecodeEnvelope, RefusesWrongKindsAndBadJson) {
  struct Row {
    std::string body;
    std::string want;
  };
  // The first four bodies are valid JSON but no object, refused by kind. The next six fail in one
  // field; 9223372036854775808 is one above the largest int64. The last three are malformed: two
  // start with a brace and fail in json::Members, the empty one in json::Validate.
  const Row rows[] = {
      {"[]", "json: cannot unmarshal array into Go value of type ipc.Envelope"},
      {R"("req")", "json: cannot unmarshal string into Go value of type ipc.Envelope"},
      {"7", "json: cannot unmarshal number into Go value of type ipc.Envelope"},
      {"true", "json: cannot unmarshal bool into Go value of type ipc.Envelope"},
      {R"({"req_id":7})", errText(json::DecodeText("7", "Envelope.req_id"))},
      {R"({"type":true})", errText(json::DecodeText("true", "Envelope.type"))},
      {R"({"method":{}})", errText(json::DecodeText("{}", "Envelope.method"))},
      {R"({"manifest_version":1.5})",
       errText(json::DecodeInt64("1.5", "Envelope.manifest_version"))},
      {R"({"manifest_version":"1"})",
       errText(json::DecodeInt64(R"("1")", "Envelope.manifest_version"))},
      {R"({"manifest_version":9223372036854775808})",
       errText(json::DecodeInt64("9223372036854775808", "Envelope.manifest_version"))},
      {R"({"type":"req",)", errText(json::Validate(R"({"type":"req",)"))},
      {"{} {}", errText(json::Validate("{} {}"))},
      {"", errText(json::Validate(""))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto got = DecodeEnvelope(row.body);
    EXPECT_THAT(got, HasErrorText(row.want));
    // Guards the table itself: a fragment the json module accepted would have made the marker the
    // expected text.
    EXPECT_NE(row.want, "<no error>");
  }
}

TEST(DecodeEnvelope, RefusesFirstWrongKindEvenWhenLaterFieldsAreFine) {
  auto got = DecodeEnvelope(R"({"req_id":7,"type":"req","method":"m"})");
  // Spelled out rather than taken from errText, so a change of the json module's wording shows up
  // here.
  EXPECT_THAT(
      got,
      HasErrorText(
          "json: cannot unmarshal number into Go struct field Envelope.req_id of type string"));
}

TEST(DecodeEnvelope, RoundTripsWhatEncodeWrites) {
  // Filled by position, so reordering Envelope's members would shift these values. The payload is
  // already compact and has nothing to escape; with spaces or a < in it, encoding would change its
  // bytes and the comparison below would fail.
  Envelope in{"reply", "id-9", "tellwyn.x", "app", -5, R"({"a":[1,2,{"b":null}]})", "oops"};
  auto body = EncodeEnvelope(in);
  ASSERT_TRUE(body.has_value());
  auto out = DecodeEnvelope(*body);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->Type, in.Type);
  EXPECT_EQ(out->ReqID, in.ReqID);
  EXPECT_EQ(out->Method, in.Method);
  EXPECT_EQ(out->AppID, in.AppID);
  EXPECT_EQ(out->ManifestVersion, in.ManifestVersion);
  EXPECT_EQ(out->Payload, in.Payload);
  EXPECT_EQ(out->Error, in.Error);
}

}  // namespace
}  // namespace tellwyn::ipc
