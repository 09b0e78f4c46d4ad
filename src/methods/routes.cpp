/*
 * Turns a call's JSON payload into one backend request, and the backend's answer into the reply.
 * The handler made by forward parses the payload into a map of raw values, from which the path,
 * header, query and body steps each remove what they use. What remains at the end was named by no
 * list and goes to the body or the query. An error before the request starts is answered at once;
 * after that, the client's callback answers.
 */
#include "methods/routes.hpp"

#include <cstdint>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/text.hpp"
#include "json/json.hpp"
#include "url/url.hpp"

namespace tellwyn::methods {

namespace {

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The text searched for must not be empty.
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
  std::string v = internal::jsonScalar(it->second);
  // Catches both "" and null, since jsonScalar turns each into empty text. An empty segment would
  // change the shape of the path.
  if (v.empty()) return base::Fail("path parameter " + base::GoQuote(k) + " must not be empty");
  if (escape) {
    if (v == "." || v == "..") {
      return base::Fail("path parameter " + base::GoQuote(k) + " must not be \".\" or \"..\"");
    }
    v = url::Escape(v, url::EscapeMode::kPathSegment);
  }
  replaceAll(path, "{" + k + "}", v);
  // Removed so that forward's pass over the leftovers does not send the value a second time.
  fields.erase(it);
  return {};
}

// takeScalars moves every named field that is present into out as its scalar text.
void takeScalars(const std::vector<std::string>& names, std::map<std::string, std::string>& fields,
                 std::map<std::string, std::string>& out) {
  for (const auto& name : names) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    // A null that is present is kept as an empty value; only an absent field is skipped.
    out[name] = internal::jsonScalar(it->second);
    fields.erase(it);
  }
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
    if (auto st = json::AppendCompact(out, value); !st) return base::Fail(st.error());
  }
  out.push_back('}');
  return out;
}

}  // namespace

namespace internal {

base::Result<std::map<std::string, std::string>> objectFields(std::string_view raw) {
  std::map<std::string, std::string> fields;
  // No payload counts as an object without fields, so methods that need no path parameter can be
  // called without one.
  if (raw.empty()) return fields;
  auto members = json::ObjectMap(raw);
  if (!members) return base::Fail(base::Wrap("payload must be a JSON object", members.error()));
  for (const auto& [name, value] : *members) fields.emplace(name, std::string(value));
  return fields;
}

// Stops at the first parameter that fails. With agent_id "a1" and number_id "n2",
// "/v1/agents/{agent_id}/numbers/{number_id}" becomes "/v1/agents/a1/numbers/n2", and both fields
// leave the map.
base::Result<std::string> fillPath(std::string_view tmpl,
                                   const std::vector<std::string>& pathParams,
                                   const std::vector<std::string>& rawPathParams,
                                   std::map<std::string, std::string>& fields) {
  std::string path(tmpl);
  for (const auto& k : pathParams) {
    if (auto st = substitute(path, k, true, fields); !st) return base::Fail(st.error());
  }
  for (const auto& k : rawPathParams) {
    if (auto st = substitute(path, k, false, fields); !st) return base::Fail(st.error());
  }
  return path;
}

// A JSON string loses its quotes and escapes, null becomes empty, and anything else keeps its raw
// text: 42 stays 42 and [1,2] stays [1,2].
std::string jsonScalar(std::string_view v) {
  std::string_view t = base::TrimJSONSpace(v);
  if (t == "null") return "";
  if (!t.empty() && t.front() == '"') {
    if (auto s = json::Unquote(t)) return std::move(*s);
  }
  return std::string(v);
}

base::Result<std::chrono::nanoseconds> dur(std::string_view s) { return base::ParseDuration(s); }

}  // namespace internal

ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r,
                     std::chrono::nanoseconds timeout) {
  return [c = std::move(c), r = std::move(r), timeout](
             const ipc::Call& call, const ipc::Envelope& req, ipc::Respond respond) {
    // Holds respond by reference, so it may be used only until respond is moved into the callback
    // below.
    auto fail = [&respond](const base::Error& e) { respond(ipc::Answer{{}, e}); };
    auto fields = internal::objectFields(req.Payload);
    if (!fields) return fail(fields.error());
    auto path = internal::fillPath(r.pathTmpl, r.pathParams, r.rawPathParams, *fields);
    if (!path) return fail(path.error());

    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> bodyFields;
    takeScalars(r.headerParams, *fields, headers);
    takeScalars(r.queryParams, *fields, query);
    for (const auto& name : r.bodyParams) {
      auto it = fields->find(name);
      if (it == fields->end()) continue;
      // Moved as raw JSON, not as scalar text, so strings keep their quotes, null stays null and
      // nested values survive.
      bodyFields[name] = std::move(it->second);
      fields->erase(it);
    }
    for (auto& [name, value] : *fields) {
      if (r.bodyVerb) {
        bodyFields[name] = std::move(value);
      } else {
        query[name] = internal::jsonScalar(value);
      }
    }

    // The call's own deadline is a timer of the loop it runs on, not a context of its own.
    const auto deadline = base::Clock::now() + timeout;

    std::string body;
    // A body verb without fields still sends "{}", as tellwyn.end_call does when given only its
    // call_id.
    if (r.bodyVerb || !bodyFields.empty()) {
      auto written = writeBody(bodyFields);
      if (!written) return fail(written.error());
      body = std::move(*written);
    }

    c->Start({.loop = call.loop,
              .ctx = call.ctx,
              .deadline = deadline,
              .method = r.method,
              .path = *path,
              .query = std::move(query),
              .headers = std::move(headers),
              .body = std::move(body)},
             [respond = std::move(respond)](base::Result<std::string> answer) mutable {
               if (!answer) {
                 respond(ipc::Answer{{}, std::move(answer.error())});
               } else {
                 // The client hands over the answer already compact: it goes out as it is.
                 respond(ipc::Answer{.encoded =
                                         std::make_shared<const std::string>(std::move(*answer))});
               }
             });
  };
}

}  // namespace tellwyn::methods
