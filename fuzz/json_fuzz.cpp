// The JSON passes against each other: validation, compaction, indentation, member and element
// spans, string quoting and decoding must agree on every input, valid or not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
// Without RapidJSON's header this stays undefined and agreesWithOracle accepts every verdict; the
// checks of the passes against each other still run.
#define TELLWYN_FUZZ_ORACLE 1
#endif

#include "check.hpp"
#include "json/json.hpp"
#include "utf8.hpp"

namespace {

using namespace tellwyn;

// Compares addresses, not contents, so a span with the right bytes that points into a copy fails.
// An empty span at the very end of whole passes.
bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// agreesWithOracle asks RapidJSON, an independent strict parser, for its verdict. It is not asked
// where it judges differently by design: NUL bytes, escaped surrogates that do not pair, numbers
// beyond a double, and a leading byte EF, BB or BF, which its string stream drops one by one as if
// each were a whole byte-order mark.
bool agreesWithOracle([[maybe_unused]] std::string_view in, [[maybe_unused]] bool ok) {
#ifdef TELLWYN_FUZZ_ORACLE
  if (in.find('\0') != std::string_view::npos) return true;
  // Looks at the first byte alone, so a lone BB is skipped just like a whole mark. The empty test
  // guards front(); empty input still goes on to RapidJSON, which rejects it.
  if (!in.empty() && std::string_view("\xef\xbb\xbf").find(in.front()) != std::string_view::npos) {
    return true;
  }
  rapidjson::Document doc;
  doc.Parse(in.data(), in.size());
  if (doc.HasParseError()) {
    const auto code = doc.GetParseError();
    // Parsing stops at the first error, so one of these codes leaves the rest of the input
    // unjudged: 1e999 ends here as too big whatever follows it.
    if (code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
        code == rapidjson::kParseErrorNumberTooBig) {
      return true;
    }
  }
  return ok == !doc.HasParseError();
#else
  return true;
#endif
}

// Validate's verdict is the yardstick: on invalid input every pass must refuse, and the code after
// the early return relies on the input being valid.
void checkPasses(std::string_view in) {
  const auto valid = json::Validate(in);
  const bool ok = valid.has_value();
  FUZZ_CHECK(agreesWithOracle(in, ok),
             ok ? "valid here, invalid to RapidJSON" : valid.error().text);
  if (!ok) FUZZ_CHECK(!valid.error().text.empty(), "a validation error without text");

  // Stands for bytes the caller already had. A failure must leave exactly these six characters,
  // and a success is read from offset 6.
  std::string out = "prefix";
  const auto compacted = json::AppendCompact(out, in);
  FUZZ_CHECK(compacted.has_value() == ok, "Compact and Validate disagree");
  if (!ok) {
    FUZZ_CHECK(out == "prefix", "a failed compaction appended bytes");
    std::string ind = "prefix";
    FUZZ_CHECK(!json::AppendIndent(ind, in).has_value() && ind == "prefix",
               "Indent accepted or appended on invalid input");
    FUZZ_CHECK(!json::Members(in).has_value(), "Members accepted invalid input");
    FUZZ_CHECK(!json::Elements(in).has_value(), "Elements accepted invalid input");
    return;
  }
  const std::string compact = out.substr(6);
  FUZZ_CHECK(json::Valid(compact), compact);
  auto twice = json::Compact(compact);
  FUZZ_CHECK(twice.has_value() && *twice == compact, "compaction is not idempotent");

  std::string indented = "prefix";
  FUZZ_CHECK(json::AppendIndent(indented, in).has_value(), "Indent refused valid input");
  FUZZ_CHECK(indented.starts_with("prefix"), "Indent changed what was already there");
  indented.erase(0, 6);
  FUZZ_CHECK(json::Valid(indented), indented);
  // Equal compact forms show that indenting touched only whitespace; a respelled number or escape
  // would differ here.
  auto back = json::Compact(indented);
  FUZZ_CHECK(back.has_value() && *back == compact, "indented form does not compact back");

  const json::Kind kind = json::KindOf(in);
  FUZZ_CHECK(json::KindOf(compact) == kind, "compaction changed the kind");

  auto members = json::Members(in);
  FUZZ_CHECK(members.has_value() == (kind == json::Kind::kObject || kind == json::Kind::kNull),
             "Members accepts exactly objects and null");
  if (members) {
    // Moves to the end of each value, so spans must follow document order without overlapping: in
    // {"a":1,"b":2} the span of 2 has to start at or after the end of 1.
    const char* last = in.data();
    for (const auto& m : *members) {
      FUZZ_CHECK(within(m.value, in) && m.value.data() >= last, "member span out of order");
      FUZZ_CHECK(json::Valid(m.value) && !m.value.empty(), m.value);
      FUZZ_CHECK(m.value.front() != ' ' && m.value.back() != ' ', "member span keeps spaces");
      last = m.value.data() + m.value.size();
    }
    if (kind == json::Kind::kNull) FUZZ_CHECK(members->empty(), "null has members");
  }

  auto elems = json::Elements(in);
  FUZZ_CHECK(elems.has_value() == (kind == json::Kind::kArray || kind == json::Kind::kNull),
             "Elements accepts exactly arrays and null");
  // Null also yields a list but has no brackets to rebuild. For [ 1, {"a": 2} ] the pieces 1 and
  // {"a":2} join to [1,{"a":2}], which must equal the compact form.
  if (elems && kind == json::Kind::kArray) {
    // The compact array is the compact elements joined by commas.
    std::string joined = "[";
    for (std::size_t e = 0; e < elems->size(); ++e) {
      FUZZ_CHECK(within((*elems)[e], in), "element span outside the input");
      if (e > 0) joined.push_back(',');
      auto c = json::Compact((*elems)[e]);
      FUZZ_CHECK(c.has_value(), (*elems)[e]);
      joined += *c;
    }
    joined.push_back(']');
    FUZZ_CHECK(joined == compact, joined);
  }

  // A valid string may have whitespace around it; the quote tests keep only input that is the bare
  // token Unquote takes.
  if (kind == json::Kind::kString && in.front() == '"' && in.back() == '"') {
    auto text = json::Unquote(in);
    FUZZ_CHECK(text.has_value(), "Unquote refused a valid string");
    FUZZ_CHECK(fuzz::ValidUTF8(*text), "Unquote gave invalid UTF-8");
    auto again = json::Unquote(json::Quote(*text));
    FUZZ_CHECK(again.has_value() && *again == *text, "Quote/Unquote round trip");
    auto decoded = json::DecodeText(in, "f");
    FUZZ_CHECK(decoded.has_value() && *decoded == *text, "DecodeText and Unquote disagree");
  }
  if (kind == json::Kind::kNull) {
    auto t = json::DecodeText(in, "f");
    auto n = json::DecodeInt64(in, "f");
    FUZZ_CHECK(t.has_value() && t->empty() && n.has_value() && *n == 0, "null decodes empty");
  }
  // Numbers are left out because one such as 1.5 has no exact 64-bit integer value, so neither
  // outcome is demanded.
  if (kind != json::Kind::kNumber && kind != json::Kind::kNull) {
    FUZZ_CHECK(!json::DecodeInt64(in, "f").has_value(), "DecodeInt64 took a non-number");
  }
}

void checkStrings(std::string_view in) {
  (void)json::Unquote(in);  // arbitrary tokens: only must not crash
  const std::string quoted = json::Quote(in);
  FUZZ_CHECK(json::Valid(quoted), quoted);
  auto compact = json::Compact(quoted);
  FUZZ_CHECK(compact.has_value() && *compact == quoted, "the writer's strings are already compact");
  auto text = json::Unquote(quoted);
  FUZZ_CHECK(text.has_value(), quoted);
  FUZZ_CHECK(fuzz::ValidUTF8(*text), quoted);
  // Other bytes cannot come back unchanged, as the decoded text must be valid UTF-8 either way.
  if (fuzz::ValidUTF8(in)) FUZZ_CHECK(*text == in, quoted);
  for (char c : quoted) {
    // The cast matters where char is signed: byte C3 would be -61 and fail the control-character
    // test.
    FUZZ_CHECK(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20, quoted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes serve first as a JSON document, then as raw text to quote, so input that fails
  // validation still exercises the string functions.
  checkPasses(in);
  checkStrings(in);
  return 0;
}
