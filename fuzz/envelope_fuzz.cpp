// Envelope decoding and encoding: whatever decodes must encode, and the encoding must decode to
// the same fields; an envelope built from arbitrary texts survives the trip up to the writer's
// replacement of invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "ipc/envelope.hpp"
#include "json/json.hpp"
#include "utf8.hpp"

namespace {

using namespace tellwyn;

bool sameTexts(const ipc::Envelope& a, const ipc::Envelope& b) {
  return a.Type == b.Type && a.ReqID == b.ReqID && a.Method == b.Method && a.AppID == b.AppID &&
         a.ManifestVersion == b.ManifestVersion && a.Error == b.Error;
}

void decodedRoundTrip(std::string_view body) {
  auto env = ipc::DecodeEnvelope(body);
  if (auto st = json::Validate(body); !st) {
    // Not JSON at all: refused with the validator's own words, whatever the shape.
    FUZZ_CHECK(!env && env.error().text == st.error().text,
               env ? std::string("decoded") : env.error().text);
    return;
  }
  if (!env) {
    FUZZ_CHECK(!env.error().text.empty(), "a decode error without text");
    return;
  }
  auto enc = ipc::EncodeEnvelope(*env);
  FUZZ_CHECK(enc.has_value(), enc.error().text);
  FUZZ_CHECK(json::Valid(*enc), *enc);
  auto back = ipc::DecodeEnvelope(*enc);
  FUZZ_CHECK(back.has_value(), back.error().text);
  FUZZ_CHECK(sameTexts(*env, *back), *enc);
  if (env->Payload.empty()) {
    FUZZ_CHECK(back->Payload.empty(), *enc);
  } else {
    auto compact = json::Compact(env->Payload);
    FUZZ_CHECK(compact.has_value() && back->Payload == *compact, *enc);
  }
  auto again = ipc::EncodeEnvelope(*back);
  FUZZ_CHECK(again.has_value() && *again == *enc, "encoding is not stable");
}

// builtRoundTrip cuts the input at 0x01 bytes into the envelope's texts and payload.
void builtRoundTrip(std::string_view in) {
  std::string parts[6];
  std::size_t k = 0;
  for (char c : in) {
    if (c == '\x01' && k < 5) {
      ++k;
      continue;
    }
    parts[k].push_back(c);
  }
  ipc::Envelope env{.Type = parts[0],
                    .ReqID = parts[1],
                    .Method = parts[2],
                    .AppID = parts[3],
                    .ManifestVersion = static_cast<std::int64_t>(in.size()) * -7919,
                    .Payload = parts[5],
                    .Error = parts[4]};
  auto enc = ipc::EncodeEnvelope(env);
  FUZZ_CHECK(enc.has_value() == (env.Payload.empty() || json::Valid(env.Payload)),
             "encoding fails exactly on an invalid payload");
  if (!enc) return;
  auto back = ipc::DecodeEnvelope(*enc);
  FUZZ_CHECK(back.has_value(), *enc);
  const std::string* sent[] = {&env.Type, &env.ReqID, &env.Method, &env.AppID, &env.Error};
  const std::string* got[] = {&back->Type, &back->ReqID, &back->Method, &back->AppID, &back->Error};
  for (int f = 0; f < 5; ++f) {
    if (fuzz::ValidUTF8(*sent[f])) {
      FUZZ_CHECK(*got[f] == *sent[f], *enc);
    } else {
      FUZZ_CHECK(fuzz::ValidUTF8(*got[f]), *enc);
    }
  }
  FUZZ_CHECK(back->ManifestVersion == env.ManifestVersion, *enc);
  if (!env.Payload.empty()) FUZZ_CHECK(back->Payload == *json::Compact(env.Payload), *enc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  decodedRoundTrip(in);
  builtRoundTrip(in);
  return 0;
}
