// Phone numbers and their contact cards.
#include <fmt/format.h>

#include "routes.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {

Reply ListNumbers(Ctx& c) {
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  // PushBack moves its argument, so each number is first copied into the reply's allocator;
  // pushing m.value itself would leave null in the account's collection.
  for (auto& m : Coll(c, "numbers").GetObject()) items.PushBack(Value(m.value, out.a()), out.a());
  return Page(c, "numbers", out, std::move(items));
}

Reply BuyNumber(Ctx& c) {
  std::string agentId = Text(c.body, "agentId");
  if (!agentId.empty() && !Find(Coll(c, "agents"), agentId)) return NotFound("agent", agentId);
  std::string area = Text(c.body, "areaCode");
  std::string country = Text(c.body, "country");
  // The default applies only when the body gives no area code: country "CA" gets 604, and an empty
  // or other country gets 415.
  if (area.empty()) area = country == "CA" ? "604" : "415";
  if (static_cast<std::int64_t>(Coll(c, "numbers").MemberCount()) >= kNumberHoldLimit) {
    return Problem(403, fmt::format("number hold limit reached ({})", kNumberHoldLimit));
  }
  // Charged last among the checks, so a request refused for an unknown agent or the hold limit
  // costs nothing. Once the charge has passed, no step below returns an error.
  if (!Charge(c, kNumberCents)) return Broke();
  std::string id = NewId(c.acct, "num", c.a);
  std::string phone = NewPhoneNumber(c.state, area);
  Value n = Builder(c.a)
                .S("id", id)
                .S("phoneNumber", phone)
                .S("status", "active")
                .SOrNull("agentId", agentId)
                .S("areaCode", area)
                .S("country", country)
                .B("smsCapable", true)
                .B("voiceCapable", true)
                .S("price", "3.00")
                .S("createdAt", Iso(c.now))
                .Done();
  Record(c, "number", kNumberCents, id, phone, agentId);
  ReplyDoc out;
  // AddMember moves n and leaves it null, so the reply is copied out beforehand.
  Value answer(n, out.a());
  Coll(c, "numbers").AddMember(Str(id, c.a), n, c.a);
  return Ok(answer);
}

Reply GetNumber(Ctx& c) {
  const std::string& id = c.path["number_id"];
  const Value* n = Find(Coll(c, "numbers"), id);
  if (!n) return NotFound("number", id);
  return Ok(*n);
}

Reply ReleaseNumber(Ctx& c) {
  const std::string& id = c.path["number_id"];
  Value* n = Find(Coll(c, "numbers"), id);
  if (!n) return NotFound("number", id);
  ReplyDoc out;
  // n points into the collection and must not be used after the erase below, so the reply is built
  // on a copy. The status and time set further down therefore reach only the reply; the stored
  // entry is gone.
  Value released(*n, out.a());
  Erase(Coll(c, "numbers"), id);
  Erase(Coll(c, "cards"), id);
  SetStr(released, "status", "released", out.a());
  SetStr(released, "releasedAt", Iso(c.now), out.a());
  return Ok(released);
}

Reply GetContactCard(Ctx& c) {
  const std::string& id = c.path["number_id"];
  if (!Find(Coll(c, "numbers"), id)) return NotFound("number", id);
  const Value* card = Find(Coll(c, "cards"), id);
  if (!card) return NotFound("contact card of number", id);
  return Ok(*card);
}

Reply SetContactCard(Ctx& c) {
  const std::string& id = c.path["number_id"];
  if (!Find(Coll(c, "numbers"), id)) return NotFound("number", id);
  Value card(rapidjson::kObjectType);
  for (const char* k : {"avatarUrl", "displayName", "firstName", "lastName"}) {
    const Value* v = Find(c.body, k);
    // A set replaces the whole card: a field missing from the body is stored as null, not carried
    // over from the card before. With only firstName sent, the other three become null.
    Set(card, k, v ? Copy(*v, c.a) : Value(), c.a);
  }
  SetStr(card, "numberId", id, c.a);
  SetStr(card, "updatedAt", Iso(c.now), c.a);
  ReplyDoc out;
  Value answer(card, out.a());
  Set(Coll(c, "cards"), id, std::move(card), c.a);
  return Ok(answer);
}

Reply DeleteContactCard(Ctx& c) {
  const std::string& id = c.path["number_id"];
  if (!Find(Coll(c, "numbers"), id)) return NotFound("number", id);
  if (!Find(Coll(c, "cards"), id)) return NotFound("contact card of number", id);
  Erase(Coll(c, "cards"), id);
  return Deleted(id);
}

}  // namespace tellwyn::sandbox
