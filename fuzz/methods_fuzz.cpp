// The payload helpers of the forwarding handler on arbitrary payloads: objectFields takes exactly
// what the JSON reader takes, jsonScalar gives each value's text, and fillPath fills a template
// exactly as the escaping rule says or names the first parameter that fails.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "json/json.hpp"
#include "methods/routes.hpp"

namespace {

using namespace tellwyn;

bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

std::string escapeSegment(std::string_view s) {
  static constexpr std::string_view kept = "-._~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

void checkScalar(std::string_view value) {
  const std::string s = methods::internal::jsonScalar(value);
  switch (json::KindOf(value)) {
    case json::Kind::kNull:
      FUZZ_CHECK(s.empty(), s);
      break;
    case json::Kind::kString:
      FUZZ_CHECK(s == *json::Unquote(value), s);
      break;
    default:
      FUZZ_CHECK(s == value, s);
  }
}

// absentName is a plain name that the payload does not hold: a fixed name could be in it.
std::string absentName(const std::map<std::string, std::string>& fields) {
  std::string name = "absent_name_zz";
  while (fields.contains(name)) name.push_back('z');
  return name;
}

// checkFill fills "/v1/{a}/x/{b}..." from the first few plain-named fields, plus one absent name
// when the payload asks for it, and compares with a fill done by hand.
void checkFill(const std::map<std::string, std::string>& fields, bool withAbsent) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) {
    if (plainName(name) && names.size() < 3) names.push_back(name);
  }
  if (withAbsent) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(names.size() / 2), absentName(fields));
  }
  std::string tmpl = "/v1";
  for (const auto& n : names) tmpl += "/{" + n + "}/x";

  std::string want = "/v1";
  std::string wantErr;
  for (const auto& n : names) {
    auto it = fields.find(n);
    if (it == fields.end()) {
      wantErr = "missing required path parameter " + quoted(n);
      break;
    }
    const std::string v = methods::internal::jsonScalar(it->second);
    if (v.empty()) {
      wantErr = "path parameter " + quoted(n) + " must not be empty";
      break;
    }
    if (v == "." || v == "..") {
      wantErr = "path parameter " + quoted(n) + " must not be \".\" or \"..\"";
      break;
    }
    want += "/" + escapeSegment(v) + "/x";
  }

  auto left = fields;
  auto got = methods::internal::fillPath(tmpl, names, {}, left);
  if (!wantErr.empty()) {
    FUZZ_CHECK(!got.has_value() && got.error().text == wantErr, got ? *got : got.error().text);
    return;
  }
  FUZZ_CHECK(got.has_value(), got.error().text);
  FUZZ_CHECK(*got == want, *got);
  FUZZ_CHECK(left.size() + names.size() == fields.size(), "fillPath kept a substituted field");

  // Unescaped substitution may put anything in the path; it must still take every field it fills.
  auto rawLeft = fields;
  auto raw = methods::internal::fillPath(tmpl, {}, names, rawLeft);
  if (raw) FUZZ_CHECK(rawLeft.size() + names.size() == fields.size(), "raw fill kept a field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto fields = methods::internal::objectFields(in);
  bool want = in.empty();
  if (!want && json::Valid(in)) {
    const json::Kind k = json::KindOf(in);
    want = k == json::Kind::kObject || k == json::Kind::kNull;
  }
  FUZZ_CHECK(fields.has_value() == want, "objectFields takes exactly objects, null and nothing");
  if (!fields) {
    FUZZ_CHECK(fields.error().text.starts_with("payload must be a JSON object: "),
               fields.error().text);
    (void)methods::internal::jsonScalar(in);
    return 0;
  }
  for (const auto& [name, value] : *fields) {
    FUZZ_CHECK(json::Valid(value), value);
    checkScalar(value);
  }
  checkFill(*fields, size % 3 == 0);
  return 0;
}
