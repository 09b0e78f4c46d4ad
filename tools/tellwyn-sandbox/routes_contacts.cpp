// Saved contacts; a phone number belongs to one contact at most.
#include <fmt/format.h>

#include "base/text.hpp"
#include "routes.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

// phoneTaken names the contact other than self that already has phone, or "".
std::string phoneTaken(Ctx& c, std::string_view phone, std::string_view self) {
  for (auto& m : Coll(c, "contacts").GetObject()) {
    std::string_view id(m.name.GetString(), m.name.GetStringLength());
    // Skipping self lets an update send the contact's own number again without a conflict.
    // CreateContact passes "" because it has no id yet. Numbers are compared as exact text.
    if (id != self && Text(m.value, "phoneNumber") == phone) return std::string(id);
  }
  return "";
}

Reply conflict(std::string_view phone, std::string_view other) {
  return Problem(409,
                 fmt::format("a contact with phone number {} already exists: {}", phone, other));
}

// The fields a client may set. Search, create and update all loop over this list, so an entry
// added here takes effect in the three of them, while id and the times stay out of a request's
// reach.
constexpr const char* kFields[] = {"name", "phoneNumber", "email", "notes"};

}  // namespace

Reply ListContacts(Ctx& c) {
  std::string search = base::AsciiLower(QueryText(c, "search"));
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  for (auto& m : Coll(c, "contacts").GetObject()) {
    // An empty search matches every contact. Otherwise one field containing the text is enough,
    // with ASCII case ignored on both sides.
    bool hit = search.empty();
    for (const char* k : kFields)
      hit = hit || base::AsciiLower(Text(m.value, k)).find(search) != std::string::npos;
    if (hit) items.PushBack(Value(m.value, out.a()), out.a());
  }
  return Page(c, "contacts", out, std::move(items));
}

Reply CreateContact(Ctx& c) {
  std::string phone = Text(c.body, "phoneNumber");
  // Checked before NewId, so a conflict uses up no id and stores nothing.
  if (std::string other = phoneTaken(c, phone, ""); !other.empty()) return conflict(phone, other);
  std::string id = NewId(c.acct, "contact", c.a);
  Value contact = Builder(c.a).S("id", id).Done();
  for (const char* k : kFields) {
    const Value* v = Find(c.body, k);
    // A field that wasn't sent is stored as null, so a new contact has the same four members
    // whatever the request held.
    Set(contact, k, v ? Copy(*v, c.a) : Value(), c.a);
  }
  SetStr(contact, "createdAt", Iso(c.now), c.a);
  ReplyDoc out;
  // Copied before AddMember moves the contact into the collection and leaves the local value null.
  Value answer(contact, out.a());
  Coll(c, "contacts").AddMember(Str(id, c.a), contact, c.a);
  return Ok(answer);
}

Reply GetContact(Ctx& c) {
  const std::string& id = c.path["contact_id"];
  const Value* contact = Find(Coll(c, "contacts"), id);
  if (!contact) return NotFound("contact", id);
  return Ok(*contact);
}

Reply UpdateContact(Ctx& c) {
  const std::string& id = c.path["contact_id"];
  Value* contact = Find(Coll(c, "contacts"), id);
  if (!contact) return NotFound("contact", id);
  // Only a request that brings a phone number is checked, and before any field is written, so a
  // conflict leaves the contact as it was.
  if (std::string phone = Text(c.body, "phoneNumber"); !phone.empty()) {
    if (std::string other = phoneTaken(c, phone, id); !other.empty()) return conflict(phone, other);
  }
  for (const char* k : kFields) {
    // Fields missing from the body keep their stored value.
    if (const Value* v = Find(c.body, k)) Set(*contact, k, Copy(*v, c.a), c.a);
  }
  SetStr(*contact, "updatedAt", Iso(c.now), c.a);
  return Ok(*contact);
}

Reply DeleteContact(Ctx& c) {
  const std::string& id = c.path["contact_id"];
  if (!Find(Coll(c, "contacts"), id)) return NotFound("contact", id);
  Erase(Coll(c, "contacts"), id);
  return Deleted(id);
}

}  // namespace tellwyn::sandbox
