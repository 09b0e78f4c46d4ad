// Messages, reactions and conversation threads.
#include <fmt/format.h>

#include "routes.hpp"
#include "simulator.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

// cursorPage answers messages newest first; after and before are ISO times.
Reply cursorPage(Ctx& c, std::string_view field, std::string_view id) {
  std::int64_t limit = QueryInt(c, "limit", 50);
  std::string after = QueryText(c, "after"), before = QueryText(c, "before");
  // -1 stands for "no bound"; the loop tests a bound only when it is 0 or more.
  std::int64_t afterT = after.empty() ? -1 : ParseIso(after);
  std::int64_t beforeT = before.empty() ? -1 : ParseIso(before);
  ReplyDoc out;
  Value page(rapidjson::kArrayType);
  bool more = false;
  std::string last, newest;
  Value& messages = Coll(c, "messages");
  // AddMember appends, so walking from the end gives the newest first without sorting. The
  // iterator is stepped down before use because MemberEnd is one past the last message.
  for (auto it = messages.MemberEnd(); it != messages.MemberBegin();) {
    --it;
    const Value& m = it->value;
    if (Text(m, field) != id) continue;
    std::int64_t at = ParseIso(Text(m, "createdAt"));
    // Both bounds are exclusive: a message at exactly the given time is left out, so passing
    // nextBefore back doesn't repeat the last message of the page.
    if (afterT >= 0 && at <= afterT) continue;
    if (beforeT >= 0 && at >= beforeT) continue;
    // Tested after the filters and before the push, so more is set only when a further match
    // really exists. With limit 2, a third match sets it; exactly two matches leave it false.
    if (static_cast<std::int64_t>(page.Size()) == limit) {
      more = true;
      break;
    }
    if (newest.empty()) newest = Text(m, "createdAt");
    last = Text(m, "createdAt");
    page.PushBack(Value(m, out.a()), out.a());
  }
  Set(out.doc, "messages", std::move(page), out.a());
  Set(out.doc, "hasMore", Value(more), out.a());
  // The oldest time on this page, to be sent as before for the next one; null when there is
  // nothing older. nextAfter is the newest time on the page, for asking later what has arrived
  // since, and null on an empty page.
  Set(out.doc, "nextBefore", more ? Str(last, out.a()) : Value(), out.a());
  Set(out.doc, "nextAfter", newest.empty() ? Value() : Str(newest, out.a()), out.a());
  return Ok(out.doc);
}

// The id must exist, since Find is dereferenced unchecked. The messages are put into the copy,
// newest first; the stored conversation doesn't hold them.
Value conversationView(Ctx& c, std::string_view id, std::int64_t messageLimit, Alloc& a) {
  Value v(*Find(Coll(c, "conversations"), id), a);
  Value recent(rapidjson::kArrayType);
  Value& messages = Coll(c, "messages");
  for (auto it = messages.MemberEnd(); it != messages.MemberBegin();) {
    --it;
    // Tested before a message is added, so a limit of 0 gives an empty list; the handlers that
    // only change the conversation use that.
    if (static_cast<std::int64_t>(recent.Size()) == messageLimit) break;
    if (Text(it->value, "conversationId") == id) recent.PushBack(Value(it->value, a), a);
  }
  Set(v, "messages", std::move(recent), a);
  return v;
}

// Does the lookup shared by the conversation handlers. fn runs only when the conversation exists
// and gets the stored value by reference, so what it sets there is kept.
template <class Fn>
Reply withConversation(Ctx& c, Fn fn) {
  const std::string& id = c.path["conversation_id"];
  Value* conv = Find(Coll(c, "conversations"), id);
  if (!conv) return NotFound("conversation", id);
  return fn(id, *conv);
}

}  // namespace

Reply ListAgentConversations(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  for (auto& m : Coll(c, "conversations").GetObject()) {
    if (Text(m.value, "agentId") == id) items.PushBack(Value(m.value, out.a()), out.a());
  }
  return Page(c, "conversations", out, std::move(items));
}

Reply ListNumberMessages(Ctx& c) {
  const std::string& id = c.path["number_id"];
  if (!Find(Coll(c, "numbers"), id)) return NotFound("number", id);
  return cursorPage(c, "numberId", id);
}

// Works in three stages: checks that can refuse, then the charge, then the writes. Keep new checks
// above the charge, or a refused message would still cost money.
Reply SendMessage(Ctx& c) {
  std::string agentId = Text(c.body, "agent_id"), to = Text(c.body, "to_number");
  std::string text = Text(c.body, "body");
  if (!Find(Coll(c, "agents"), agentId)) return NotFound("agent", agentId);
  // Allocated from c.a because the list is later moved into the stored message. The single
  // media_url comes first, then the entries of media_urls.
  Value media(rapidjson::kArrayType);
  if (std::string url = Text(c.body, "media_url"); !url.empty()) media.PushBack(Str(url, c.a), c.a);
  if (const Value* list = Find(c.body, "media_urls"); list && list->IsArray()) {
    // The contract has checked every element already: https URLs only.
    for (const Value& u : list->GetArray()) media.PushBack(Value(u, c.a), c.a);
  }
  if (text.empty() && media.Empty()) {
    return Problem(400, "tellwyn.send_message: body may be empty only when media is attached");
  }
  Reply problem;
  std::string from =
      SendingNumber(c, agentId, Text(c.body, "number_id"), Text(c.body, "from_number"), problem);
  if (from.empty()) return problem;
  std::string replyTo = Text(c.body, "reply_to_message_id");
  // The target must exist whatever the channel turns out to be, although only an iMessage keeps
  // the reference.
  if (!replyTo.empty() && !Find(Coll(c, "messages"), replyTo)) return NotFound("message", replyTo);

  // iMessage wins whenever the recipient can take it, with or without media. For others, media
  // decides: a picture makes it "mms", plain text "sms".
  std::string channel = ImessageCapable(c.state, to) ? "imessage" : media.Empty() ? "sms" : "mms";
  if (channel != "imessage" && !SmsCapable(to)) {
    return Problem(400, fmt::format("tellwyn.send_message: {} cannot receive text messages (a "
                                    "landline)",
                                    to));
  }
  // Only MMS costs 2 cents; an iMessage is priced like an SMS at 1 cent, even with media.
  std::int64_t cents = channel == "mms" ? kMmsCents : kSmsCents;
  // An unreachable recipient is not an error answer: the message is stored as "failed" with price
  // "0.00", and neither the charge nor the usage event happens.
  bool unreachable = CalleeFor(to) == Callee::kUnreachable;
  if (!unreachable && !Charge(c, cents)) return Broke();

  std::string phone = Text(*Find(Coll(c, "numbers"), from), "phoneNumber");
  Value& convs = Coll(c, "conversations");
  std::string convId;
  for (auto& cv : convs.GetObject()) {
    // A thread is the pair of own number and participant. The agent isn't part of it, so when the
    // number moves to another agent, new messages continue the old thread, which keeps its first
    // agentId.
    if (Text(cv.value, "numberId") == from && Text(cv.value, "participant") == to) {
      convId.assign(cv.name.GetString(), cv.name.GetStringLength());
    }
  }
  if (convId.empty()) {
    convId = NewId(c.acct, "conv", c.a);
    convs.AddMember(Str(convId, c.a),
                    Builder(c.a)
                        .S("id", convId)
                        .S("numberId", from)
                        .S("phoneNumber", phone)
                        .S("participant", to)
                        .S("agentId", agentId)
                        .V("metadata", Value(rapidjson::kObjectType))
                        .S("createdAt", Iso(c.now))
                        .Done(),
                    c.a);
  }
  // Looked up again by id because adding a member can move the others in memory. This also covers
  // a new and an existing thread with one line.
  SetStr(*Find(convs, convId), "lastMessageAt", Iso(c.now), c.a);
  std::string id = NewId(c.acct, "msg", c.a);
  bool imessage = channel == "imessage";
  // Send styles and reply links are kept for iMessage only; on SMS and MMS they are dropped
  // without an error.
  std::string style = imessage ? Text(c.body, "send_style") : "";
  // The price follows the cents charged, so an MMS shows "0.02". Moving media empties the local
  // list, so it can't be read after this.
  Value m = Builder(c.a)
                .S("id", id)
                .S("conversationId", convId)
                .S("numberId", from)
                .S("agentId", agentId)
                .S("direction", "outbound")
                .S("channel", channel)
                .S("from", phone)
                .S("to", to)
                .S("body", text)
                .V("mediaUrls", std::move(media))
                .SOrNull("sendStyle", style)
                .SOrNull("replyToMessageId", imessage ? replyTo : "")
                .S("status", unreachable ? "failed" : "sent")
                .V("reactions", Value(rapidjson::kArrayType))
                .S("price", unreachable ? "0.00" : fmt::format("0.{:02d}", cents))
                .S("createdAt", Iso(c.now))
                .Done();
  if (unreachable) SetStr(m, "failureReason", "unreachable", c.a);
  if (!unreachable) Record(c, "message", cents, from, phone, agentId);
  ReplyDoc out;
  // The answer is copied out first, since AddMember moves the message and leaves m null.
  Value answer(m, out.a());
  Coll(c, "messages").AddMember(Str(id, c.a), m, c.a);
  return Ok(answer);
}

Reply React(Ctx& c) {
  const std::string& id = c.path["message_id"];
  Value* m = Find(Coll(c, "messages"), id);
  if (!m) return NotFound("message", id);
  // Decided by the channel stored when the message was sent, not by what the recipient can take
  // now.
  if (Text(*m, "channel") != "imessage") {
    return Problem(400, fmt::format("tellwyn.react: reactions are iMessage only; message {} went "
                                    "over {}",
                                    id, Text(*m, "channel")));
  }
  std::string reaction = Text(c.body, "reaction");
  // Reactions pile up: a second one is appended and doesn't replace the first.
  Member(*m, "reactions", c.a)
      .PushBack(Builder(c.a).S("reaction", reaction).S("createdAt", Iso(c.now)).Done(), c.a);
  ReplyDoc out;
  return Ok(Builder(out.a()).S("messageId", id).S("reaction", reaction).S("status", "sent").Done());
}

Reply ListConversations(Ctx& c) {
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  for (auto& m : Coll(c, "conversations").GetObject()) {
    // Copies of the bare records; the messages of a thread come from GetConversation or
    // ListConversationMessages.
    items.PushBack(Value(m.value, out.a()), out.a());
  }
  return Page(c, "conversations", out, std::move(items));
}

Reply GetConversation(Ctx& c) {
  std::int64_t limit = QueryInt(c, "message_limit", 20);
  return withConversation(c, [&](const std::string& id, Value&) {
    ReplyDoc out;
    return Ok(conversationView(c, id, limit, out.a()));
  });
}

Reply UpdateConversation(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Value& conv) {
    // The new metadata replaces the old as a whole; keys that weren't sent are gone. It is copied
    // with c.a because it must outlast the request body. operator[] expects the member to be in
    // the body.
    Set(conv, "metadata", Copy(c.body["metadata"], c.a), c.a);
    ReplyDoc out;
    return Ok(conversationView(c, id, 0, out.a()));
  });
}

Reply ListConversationMessages(Ctx& c) {
  return withConversation(
      c, [&](const std::string& id, Value&) { return cursorPage(c, "conversationId", id); });
}

Reply Typing(Ctx& c) {
  // Only confirms that the conversation exists; nothing is stored and no event is added.
  return withConversation(c, [&](const std::string& id, Value&) {
    ReplyDoc out;
    return Ok(Builder(out.a()).S("conversationId", id).B("typing", true).Done());
  });
}

Reply SetBackground(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Value& conv) {
    SetStr(conv, "backgroundImageUrl", Text(c.body, "image_url"), c.a);
    ReplyDoc out;
    return Ok(conversationView(c, id, 0, out.a()));
  });
}

Reply ClearBackground(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Value& conv) {
    // Removes the member instead of setting it to null, so the conversation looks like one that
    // never had a background.
    Erase(conv, "backgroundImageUrl");
    ReplyDoc out;
    return Ok(conversationView(c, id, 0, out.a()));
  });
}

}  // namespace tellwyn::sandbox
