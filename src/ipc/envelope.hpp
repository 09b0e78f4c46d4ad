// The one message record of the daemon protocol, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tellwyn::ipc {

using EnvelopeType = std::string;
inline constexpr std::string_view kTypeReq = "req";
inline constexpr std::string_view kTypeReply = "reply";
inline constexpr std::string_view kTypeErr = "err";

struct Envelope {
  EnvelopeType Type;
  std::string ReqID;
  std::string Method;
  std::string AppID;
  std::int64_t ManifestVersion = 0;
  std::string Payload;  // raw JSON; empty means absent
  std::string Error;
};

// EncodeEnvelope writes the compact JSON of env (keys in field order, empty optional fields left
// out, Payload compacted and escaped). Fails only when Payload is not valid JSON.
base::Result<std::string> EncodeEnvelope(const Envelope& env);
// AppendEnvelope is EncodeEnvelope writing at the end of out; on failure out holds a part of it.
base::Status AppendEnvelope(std::string& out, const Envelope& env);
// AppendEnvelopeHead appends the start of env's JSON up to and including the payload's key, for a
// payload held already encoded: the whole envelope is that head + payload + "}". env's own
// Payload and Error must be empty.
void AppendEnvelopeHead(std::string& out, const Envelope& env);
// DecodeEnvelope reads one envelope: keys matched without regard to case, unknown keys ignored,
// null leaves a field empty, a value of the wrong kind is an error; Payload keeps its exact bytes.
base::Result<Envelope> DecodeEnvelope(std::string_view body);

}  // namespace tellwyn::ipc
