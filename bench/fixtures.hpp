// Inputs shared by the benchmarks: the help document as the app answers it, and the typical
// request of a cloud method with a payload of about 200 bytes.
#pragma once

#include <string>

#include "base/context.hpp"
#include "ipc/envelope.hpp"
#include "ipc/server.hpp"
#include "methods/help.hpp"

namespace tellwyn::bench {

inline const std::string& HelpDocument() {
  static const std::string doc = [] {
    auto handler = methods::helpHandler("1.0.0", "https://broker.example/io.karvo.tellwyn");
    // The handler answers with its shared encoded bytes, not with payload.
    return std::string(ipc::PayloadText(ipc::CallAndWait(handler, base::Context{}, {})));
  }();
  return doc;
}

// TypicalPayload is the arguments of a contact update: path parameter, a few texts with escapes
// and non-ASCII, a number, a nested object.
inline const std::string& TypicalPayload() {
  static const std::string p =
      R"({"contact_id":"c_7f3a9e21","name":"Ada Lovelace","phoneNumber":"+14155550123",)"
      R"("email":"ada@example.com","notes":"Prefers SMS \u2014 call after 5pm <PT> & never )"
      R"(on Sundays","limit":25,"meta":{"tags":["vip","2024"]}})";
  return p;
}

inline ipc::Envelope TypicalRequest() {
  return ipc::Envelope{.Type = "req",
                       .ReqID = "4f1c2b7e-9d3a-4c1e-8b2f-61a0c9e7d5b3",
                       .Method = "tellwyn.update_contact",
                       .AppID = "io.karvo.tellwyn",
                       .ManifestVersion = 3,
                       .Payload = TypicalPayload()};
}

inline ipc::Envelope TypicalReply() {
  return ipc::Envelope{.Type = "reply",
                       .ReqID = "4f1c2b7e-9d3a-4c1e-8b2f-61a0c9e7d5b3",
                       .Payload = TypicalPayload()};
}

}  // namespace tellwyn::bench
