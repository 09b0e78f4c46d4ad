#include "ipc/envelope.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "json/json.hpp"

namespace tellwyn::ipc {

namespace {

// Wire keys in field order; the index is what json::FieldIndex returns.
constexpr std::array<std::string_view, 7> kFields = {
    "type", "req_id", "method", "app_id", "manifest_version", "payload", "error",
};
enum FieldID { kType, kReqID, kMethod, kAppID, kManifestVersion, kPayload, kError };

// The decoder names fields the way Go's does, so its texts read "Go struct field Envelope.req_id".
constexpr std::array<std::string_view, 7> kFieldPaths = {
    "Envelope.type",   "Envelope.req_id",           "Envelope.method",
    "Envelope.app_id", "Envelope.manifest_version", "Envelope.payload",
    "Envelope.error",
};

void appendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

std::string* textField(Envelope& env, int field) {
  switch (field) {
    case kType:
      return &env.Type;
    case kReqID:
      return &env.ReqID;
    case kMethod:
      return &env.Method;
    case kAppID:
      return &env.AppID;
    case kError:
      return &env.Error;
    default:
      return nullptr;
  }
}

// appendHead writes the members before the payload.
void appendHead(std::string& out, const Envelope& env) {
  out.append("{\"type\":");
  json::AppendString(out, env.Type);
  appendKey(out, "req_id");
  json::AppendString(out, env.ReqID);
  if (!env.Method.empty()) {
    appendKey(out, "method");
    json::AppendString(out, env.Method);
  }
  if (!env.AppID.empty()) {
    appendKey(out, "app_id");
    json::AppendString(out, env.AppID);
  }
  if (env.ManifestVersion != 0) {
    appendKey(out, "manifest_version");
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, env.ManifestVersion);
    (void)ec;  // 24 bytes hold every int64
    out.append(buf, end);
  }
}

}  // namespace

void AppendEnvelopeHead(std::string& out, const Envelope& env) {
  out.reserve(out.size() + 48 + env.Type.size() + env.ReqID.size() + env.Method.size() +
              env.AppID.size());
  appendHead(out, env);
  appendKey(out, "payload");
}

base::Result<std::string> EncodeEnvelope(const Envelope& env) {
  std::string out;
  if (auto st = AppendEnvelope(out, env); !st) return base::Fail(st.error());
  return out;
}

base::Status AppendEnvelope(std::string& out, const Envelope& env) {
  out.reserve(out.size() + 64 + env.Type.size() + env.ReqID.size() + env.Method.size() +
              env.AppID.size() + env.Payload.size() + env.Error.size());
  appendHead(out, env);
  if (!env.Payload.empty()) {
    appendKey(out, "payload");
    if (auto st = json::AppendCompact(out, env.Payload); !st) {
      return base::Fail(
          base::Wrap("json: error calling MarshalJSON for type json.RawMessage", st.error()));
    }
  }
  if (!env.Error.empty()) {
    appendKey(out, "error");
    json::AppendString(out, env.Error);
  }
  out.push_back('}');
  return {};
}

base::Result<Envelope> DecodeEnvelope(std::string_view body) {
  Envelope env;
  // An object is checked by the one pass that finds its members; anything else is checked here.
  if (!base::TrimJSONSpace(body).starts_with('{')) {
    if (auto st = json::Validate(body); !st) return base::Fail(st.error());
    json::Kind kind = json::KindOf(body);
    if (kind == json::Kind::kNull) return env;
    return base::Fail("json: cannot unmarshal " + std::string(json::KindName(kind)) +
                      " into Go value of type ipc.Envelope");
  }
  auto members = json::Members(body);
  if (!members) return base::Fail(members.error());
  for (const json::Member& m : *members) {
    int field = json::FieldIndex(m.name, kFields);
    if (field < 0) continue;
    if (field == kPayload) {
      // Raw JSON keeps its bytes, the literal null included.
      env.Payload.assign(m.value);
      continue;
    }
    // A null leaves the field as it was, so an earlier duplicate survives a later null.
    if (json::KindOf(m.value) == json::Kind::kNull) continue;
    if (field == kManifestVersion) {
      auto v = json::DecodeInt64(m.value, kFieldPaths[field]);
      if (!v) return base::Fail(v.error());
      env.ManifestVersion = *v;
      continue;
    }
    auto text = json::DecodeText(m.value, kFieldPaths[field]);
    if (!text) return base::Fail(text.error());
    *textField(env, field) = std::move(*text);
  }
  return env;
}

}  // namespace tellwyn::ipc
