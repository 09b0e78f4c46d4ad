/*
 * Turns one line of text into a Message or a Fault, and builds the lines that are sent. Parse
 * narrows step by step: valid JSON, an object, a usable id, the version, and then the presence of
 * a method tells a call from a response; the first check that fails ends it. A Fault holds the
 * code, text and id that ErrorLine takes, so a refused line can be answered without looking at it
 * again. No state is kept between calls.
 */
#include "jsonrpc.hpp"

#include "json/json.hpp"

namespace tellwyn::tools::mcp::jsonrpc {
namespace {

std::unexpected<Fault> fault(Code code, std::string message, std::string id = "null") {
  return std::unexpected(Fault{code, std::move(message), std::move(id)});
}

// Null fails here along with booleans, arrays and objects, so a line with "id":null is refused and
// not taken for a notification.
bool usableId(std::string_view raw) {
  const json::Kind k = json::KindOf(raw);
  return k == json::Kind::kString || k == json::Kind::kNumber;
}

}  // namespace

std::expected<Message, Fault> Parse(std::string_view line) {
  if (!json::Valid(line)) return fault(Code::kParseError, "parse error: the line is not JSON");
  const json::Kind kind = json::KindOf(line);
  if (kind == json::Kind::kArray) {
    return fault(Code::kInvalidRequest, "invalid request: batches are not supported");
  }
  if (kind != json::Kind::kObject) {
    return fault(Code::kInvalidRequest, "invalid request: a message is a JSON object");
  }
  // Of a member given twice the last one counts: "id":1 followed by "id":2 gives id 2.
  auto members = json::ObjectMap(line);
  if (!members) return fault(Code::kInvalidRequest, "invalid request: " + members.error().text);
  auto find = [&](const char* name) -> std::optional<std::string_view> {
    auto it = members->find(name);
    if (it == members->end()) return std::nullopt;
    return it->second;
  };

  // The id is read first, so that every later complaint can be answered under it.
  std::string id = "null";
  const auto rawId = find("id");
  if (rawId) {
    if (!usableId(*rawId)) {
      return fault(Code::kInvalidRequest, "invalid request: id must be a string or a number");
    }
    auto compact = json::Compact(*rawId);
    // Compacted or not, the id stays raw JSON: a string keeps its quotes and can be pasted into a
    // reply as it is.
    id = compact ? std::move(*compact) : std::string(*rawId);
  }
  const auto version = find("jsonrpc");
  const bool v2 = version && json::KindOf(*version) == json::Kind::kString &&
                  json::Unquote(*version).value_or("") == "2.0";
  if (!v2) {
    return fault(Code::kInvalidRequest, R"(invalid request: jsonrpc must be "2.0")", id);
  }

  Message m;
  const auto method = find("method");
  if (!method) {
    // A response to a request of ours: it names no method, only the id and its outcome.
    const auto result = find("result");
    const auto error = find("error");
    // Without an id or an outcome this cannot be a response, so it is refused as a call that lacks
    // its method.
    if (!rawId || (!result && !error)) {
      return fault(Code::kInvalidRequest, "invalid request: method is missing", id);
    }
    m.kind = Kind::kResponse;
    m.id = std::move(id);
    // When both members are present the error wins and result stays empty.
    if (error) {
      m.error = std::string(*error);
    } else {
      m.result = std::string(*result);
    }
    return m;
  }
  if (json::KindOf(*method) != json::Kind::kString) {
    return fault(Code::kInvalidRequest, "invalid request: method must be a string", id);
  }
  auto name = json::Unquote(*method);
  if (!name) return fault(Code::kInvalidRequest, "invalid request: " + name.error().text, id);
  if (const auto params = find("params")) {
    const json::Kind pk = json::KindOf(*params);
    if (pk != json::Kind::kObject && pk != json::Kind::kArray) {
      return fault(Code::kInvalidRequest, "invalid request: params must be an object or an array",
                   id);
    }
    m.params = std::string(*params);
  }
  // Only the presence of an id separates the two. For a notification the local id still holds
  // "null", so it must not be passed on.
  m.kind = rawId ? Kind::kRequest : Kind::kNotification;
  m.id = rawId ? std::move(id) : std::string();
  m.method = std::move(*name);
  return m;
}

std::string ResultLine(std::string_view id, std::string_view result) {
  std::string out;
  // The fixed text is 34 bytes (22 + 10 + 2), so 40 spares the string from growing while a large
  // result is appended.
  out.reserve(result.size() + id.size() + 40);
  out.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)");
  // The result goes in unescaped: a line feed between its tokens would split the message for a
  // peer that reads by line.
  out.append(result).append("}\n");
  return out;
}

std::string ErrorLine(std::string_view id, Code code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out.append(id).append(R"(,"error":{"code":)").append(std::to_string(static_cast<int>(code)));
  out.append(R"(,"message":)");
  // Escaping turns a line feed in the text into \n, which keeps the reply on one line.
  json::AppendString(out, message);
  out.append("}}\n");
  return out;
}

std::string NotificationLine(std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","method":)";
  json::AppendString(out, method);
  // With empty params the member is left out, as a name without a value would not be JSON.
  if (!params.empty()) out.append(R"(,"params":)").append(params);
  out.append("}\n");
  return out;
}

std::string RequestLine(std::string_view id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  // The id is pasted raw, so a string id must arrive with its quotes.
  out.append(id).append(R"(,"method":)");
  json::AppendString(out, method);
  if (!params.empty()) out.append(R"(,"params":)").append(params);
  out.append("}\n");
  return out;
}

}  // namespace tellwyn::tools::mcp::jsonrpc
