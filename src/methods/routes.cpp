#include "methods/routes.hpp"

#include <cstdint>
#include <utility>

#include "base/context.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace tellwyn::methods {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// quoteDuration is the quoting of the duration parser's messages: '"' and '\' escaped, every
// byte below 0x20 or above 0x7f as \x and two lower-case hex digits.
std::string quoteDuration(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xf]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

bool keptInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xf]);
    }
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// substitute fills one placeholder. A value that is "." or ".." is refused even though it is a
// valid segment: sent as-is, it would make the broker resolve a different route than this one.
base::Status substitute(std::string& path, const std::string& k, bool escape,
                        std::map<std::string, std::string>& fields) {
  auto it = fields.find(k);
  if (it == fields.end()) return base::Fail("missing required path parameter " + base::GoQuote(k));
  std::string v = jsonScalar(it->second);
  if (v.empty()) return base::Fail("path parameter " + base::GoQuote(k) + " must not be empty");
  if (escape) {
    if (v == "." || v == "..") {
      return base::Fail("path parameter " + base::GoQuote(k) + " must not be \".\" or \"..\"");
    }
    v = escapeSegment(v);
  }
  replaceAll(path, "{" + k + "}", v);
  fields.erase(it);
  return {};
}

// takeScalars moves every named field that is present into out as its scalar text.
void takeScalars(const std::vector<std::string>& names, std::map<std::string, std::string>& fields,
                 std::map<std::string, std::string>& out) {
  for (const auto& name : names) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    out[name] = jsonScalar(it->second);
    fields.erase(it);
  }
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJSONSpace(std::string_view v) {
  while (!v.empty() && isJSONSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isJSONSpace(v.back())) v.remove_suffix(1);
  return v;
}

// writeBody writes the members as one compact JSON object, names in ascending byte order (the
// map's order), each raw value compacted.
base::Result<std::string> writeBody(const std::map<std::string, std::string>& members) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name);
    out.push_back(':');
    if (auto st = json::AppendCompact(out, value); !st) return std::unexpected(st.error());
  }
  out.push_back('}');
  return out;
}

constexpr std::uint64_t kMaxDuration = std::uint64_t{1} << 63;

struct unitEntry {
  std::string_view name;
  std::uint64_t ns;
};

constexpr unitEntry kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", std::uint64_t{60} * 1000 * 1000 * 1000},
    {"h", std::uint64_t{3600} * 1000 * 1000 * 1000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<std::map<std::string, std::string>> objectFields(std::string_view raw) {
  std::map<std::string, std::string> fields;
  if (raw.empty()) return fields;
  auto members = json::ObjectMap(raw);
  if (!members) return base::Fail(base::Wrap("payload must be a JSON object", members.error()));
  for (const auto& [name, value] : *members) fields.emplace(name, std::string(value));
  return fields;
}

base::Result<std::string> fillPath(std::string_view tmpl,
                                   const std::vector<std::string>& pathParams,
                                   const std::vector<std::string>& rawPathParams,
                                   std::map<std::string, std::string>& fields) {
  std::string path(tmpl);
  for (const auto& k : pathParams) {
    if (auto st = substitute(path, k, true, fields); !st) return std::unexpected(st.error());
  }
  for (const auto& k : rawPathParams) {
    if (auto st = substitute(path, k, false, fields); !st) return std::unexpected(st.error());
  }
  return path;
}

std::string jsonScalar(std::string_view v) {
  std::string_view t = trimJSONSpace(v);
  if (t == "null") return "";
  if (!t.empty() && t.front() == '"') {
    if (auto s = json::Unquote(t)) return std::move(*s);
  }
  return std::string(v);
}

// dur reads a duration text the way Go's time.ParseDuration does, messages included.
base::Result<std::chrono::nanoseconds> dur(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return base::Fail("time: invalid duration " + quoteDuration(orig)); };

  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();

    // Integer part: an overflow here is an invalid duration.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kMaxDuration / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxDuration) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxDuration - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxDuration) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return base::Fail("time: missing unit in duration " + quoteDuration(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    for (const auto& e : kUnits) {
      if (e.name == unitText) unit = e.ns;
    }
    if (unit == 0) {
      return base::Fail("time: unknown unit " + quoteDuration(unitText) + " in duration " +
                        quoteDuration(orig));
    }
    if (v > kMaxDuration / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return invalid();
    }
    d += v;
    if (d > kMaxDuration) return invalid();
  }
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
  if (d > kMaxDuration - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r,
                     std::chrono::nanoseconds timeout) {
  return [c = std::move(c), r = std::move(r), timeout](const base::Context& ctx,
                                                       const ipc::Envelope& req) -> ipc::Answer {
    auto fields = objectFields(req.Payload);
    if (!fields) return {{}, fields.error()};
    auto path = fillPath(r.pathTmpl, r.pathParams, r.rawPathParams, *fields);
    if (!path) return {{}, path.error()};

    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> bodyFields;
    takeScalars(r.headerParams, *fields, headers);
    takeScalars(r.queryParams, *fields, query);
    for (const auto& name : r.bodyParams) {
      auto it = fields->find(name);
      if (it == fields->end()) continue;
      bodyFields[name] = std::move(it->second);
      fields->erase(it);
    }
    for (auto& [name, value] : *fields) {
      if (r.bodyVerb) {
        bodyFields[name] = std::move(value);
      } else {
        query[name] = jsonScalar(value);
      }
    }

    // The derived context is released when call goes out of scope, on every return below.
    const base::CancelSource call = base::WithTimeout(ctx, timeout);

    std::string body;
    if (r.bodyVerb || !bodyFields.empty()) {
      auto written = writeBody(bodyFields);
      if (!written) return {{}, written.error()};
      body = std::move(*written);
    }

    auto answer = c->Do(call.context(), r.method, *path, query, headers, body);
    if (!answer) return {{}, answer.error()};
    return {std::move(*answer), std::nullopt};
  };
}

}  // namespace tellwyn::methods
