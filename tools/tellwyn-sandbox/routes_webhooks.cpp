// The account's and the agents' webhooks and their deliveries.
#include <fmt/format.h>

#include "routes.hpp"
#include "state.hpp"
#include "webhooks.hpp"

namespace tellwyn::sandbox {
namespace {

// newHook is the hook a set call makes. It keeps the secret of the hook it replaces: a receiver
// that verifies signatures must not break because its URL or timeout was changed. A new secret
// comes with a hook set after the old one was deleted.
Value newHook(Ctx& c, std::string_view owner, const Value* replaced) {
  // replaced can be a null pointer when no hook was found, or point at the JSON null that
  // DeleteWebhook stores; both lead to a new secret.
  std::string secret = replaced != nullptr && replaced->IsObject() ? Text(*replaced, "secret") : "";
  if (secret.empty()) secret = NewSecret();
  Value hook = Builder(c.a)
                   .S("url", Text(c.body, "url"))
                   .S("secret", secret)
                   .S("owner", owner)
                   .S("updatedAt", Iso(c.now))
                   .Done();
  // Both settings are taken from the body as given and stored as null when absent, so a set that
  // omits timeout clears the one before.
  for (const char* k : {"timeout", "contextLimit"}) {
    const Value* v = Find(c.body, k);
    Set(hook, k, v ? Copy(*v, c.a) : Value(), c.a);
  }
  return hook;
}

// recent lists the deliveries of the last hours, newest first.
std::vector<const Value*> recent(Ctx& c, std::int64_t hours) {
  std::vector<const Value*> out;
  // Times are compared as text, which matches time order only while createdAt has the same
  // fixed-width form as Iso's result.
  std::string since = Iso(c.now - hours * 3600);
  Value& all = Coll(c, "deliveries");
  // Nothing is sorted: newest first relies on new deliveries being added at the end. The iterator
  // starts one past the last member, so it steps back before it reads. The pointers returned lead
  // into the account's state and hold only until the deliveries change.
  for (auto it = all.MemberEnd(); it != all.MemberBegin();) {
    --it;
    if (Text(it->value, "createdAt") >= since) out.push_back(&it->value);
  }
  return out;
}

}  // namespace

Reply GetWebhook(Ctx& c) {
  if (IsNull(c.acct, "webhook")) return Problem(404, "no webhook set");
  return Ok(c.acct["webhook"]);
}

Reply SetWebhook(Ctx& c) {
  Set(c.acct, "webhook", newHook(c, "account", Find(c.acct, "webhook")), c.a);
  return Ok(c.acct["webhook"]);
}

Reply DeleteWebhook(Ctx& c) {
  if (IsNull(c.acct, "webhook")) return Problem(404, "no webhook set");
  // Null stands for "no webhook", which is what the IsNull checks test. The secret goes with the
  // hook, so the next SetWebhook makes a new one.
  Set(c.acct, "webhook", Value(), c.a);
  ReplyDoc out;
  return Ok(Builder(out.a()).B("deleted", true).Done());
}

Reply ListWebhookDeliveries(Ctx& c) {
  ReplyDoc out;
  Value items(rapidjson::kArrayType);
  for (const Value* d : recent(c, QueryInt(c, "hours", 24))) {
    items.PushBack(Value(*d, out.a()), out.a());
  }
  return Page(c, "deliveries", out, std::move(items));
}

Reply WebhookDeliveryStats(Ctx& c) {
  std::int64_t hours = QueryInt(c, "hours", 24);
  std::int64_t total = 0, delivered = 0, failed = 0, pending = 0, attempts = 0, retried = 0;
  for (const Value* d : recent(c, hours)) {
    ++total;
    std::string st = Text(*d, "status");
    delivered += st == "delivered";
    failed += st == "failed";
    pending += st == "pending";
    // Each stored delivery must have an attempts array, as there is no fallback here for a missing
    // one. Deliveries with 1, 3 and 0 attempts give attempts 4 and retried 1.
    auto n = static_cast<std::int64_t>((*d)["attempts"].Size());
    attempts += n;
    retried += n > 1;
  }
  ReplyDoc out;
  // The rate leaves out pending deliveries, whose outcome is open: of 10 with 2 pending and 6
  // delivered it is 6 / 8 = 0.75. With nothing settled it is 0.0, which avoids a division by zero.
  Value stats = Builder(out.a())
                    .I("hours", hours)
                    .I("total", total)
                    .I("delivered", delivered)
                    .I("failed", failed)
                    .I("pending", pending)
                    .I("attempts", attempts)
                    .I("retried", retried)
                    .D("successRate", total - pending > 0 ? static_cast<double>(delivered) /
                                                                static_cast<double>(total - pending)
                                                          : 0.0)
                    .Done();
  return Ok(stats);
}

Reply TestWebhook(Ctx& c) {
  std::string agentId = QueryText(c, "agentId");
  std::string url;
  if (!agentId.empty()) {
    if (!Find(Coll(c, "agents"), agentId)) return NotFound("agent", agentId);
    // A test for an agent needs that agent's own hook and does not fall back to the account's.
    const Value* hook = Find(Coll(c, "agentHooks"), agentId);
    if (!hook) return Problem(404, "no webhook set for agent " + agentId);
    url = Text(*hook, "url");
  } else {
    if (IsNull(c.acct, "webhook")) return Problem(404, "no webhook set");
    url = Text(c.acct["webhook"], "url");
  }
  ReplyDoc out;
  Value data = Builder(out.a()).S("message", "tellwyn-sandbox test event").Done();
  // Nothing is sent here. Sandbox::locked passes the event to PlanDeliveries after the handler
  // returns, hence the status "queued".
  c.events.push_back(
      {c.caller, "webhook.test", agentId, Write(data), agentId.empty() ? "account" : "agent"});
  return Ok(Builder(out.a())
                .S("status", "queued")
                .S("event", "webhook.test")
                .S("url", url)
                .SOrNull("agentId", agentId)
                .Done());
}

Reply GetAgentWebhook(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  const Value* hook = Find(Coll(c, "agentHooks"), id);
  if (!hook) return Problem(404, "no webhook set for agent " + id);
  return Ok(*hook);
}

Reply SetAgentWebhook(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  // Built before Set, because the pointer from Find leads into the collection that Set then
  // changes.
  Value hook = newHook(c, id, Find(Coll(c, "agentHooks"), id));
  Set(Coll(c, "agentHooks"), id, std::move(hook), c.a);
  return Ok(*Find(Coll(c, "agentHooks"), id));
}

Reply DeleteAgentWebhook(Ctx& c) {
  const std::string& id = c.path["agent_id"];
  if (!Find(Coll(c, "agents"), id)) return NotFound("agent", id);
  if (!Find(Coll(c, "agentHooks"), id)) return Problem(404, "no webhook set for agent " + id);
  // Here the entry is removed instead of set to null, since the agent routes tell "no webhook" by
  // Find.
  Erase(Coll(c, "agentHooks"), id);
  ReplyDoc out;
  return Ok(Builder(out.a()).S("agentId", id).B("deleted", true).Done());
}

}  // namespace tellwyn::sandbox
