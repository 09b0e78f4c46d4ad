#include "sandbox.hpp"

#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "json/json.hpp"

namespace tellwyn::sandbox {
namespace {

// Obj is one JSON object as member name -> raw JSON value; written with the names in order.
using Obj = std::map<std::string, std::string>;
using Params = std::map<std::string, std::string>;
using Coll = std::map<std::string, Obj>;  // by id; ids sort in creation order

constexpr std::int64_t kNumberHoldLimit = 5;
constexpr std::int64_t kCallSeconds = 3;  // a placed call "completes" this long after it starts

std::string Str(std::string_view s) { return json::Quote(s); }
std::string Num(std::int64_t n) { return std::to_string(n); }
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Usd(std::int64_t cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

std::string ToJson(const Obj& o) {
  std::string out = "{";
  for (const auto& [k, v] : o) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, k);
    out += ':';
    out += v;
  }
  return out + '}';
}

std::string Array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + ']';
}

std::string TimeText(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
std::string Iso(std::int64_t t) { return TimeText(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string Day(std::int64_t t) { return TimeText(t, "%Y-%m-%d"); }
std::string Month(std::int64_t t) { return TimeText(t, "%Y-%m"); }

// Text reads a member as text: a string's decoded text; "" when absent, null or another kind.
std::string Text(const Obj& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return "";
  auto t = json::DecodeText(it->second, key);
  return t ? *t : "";
}

Reply Ok(std::string body) { return {200, std::move(body)}; }
Reply Problem(int status, std::string_view text) {
  return {status, ToJson({{"error", Str(text)}})};
}
Reply NotFound(std::string_view kind, std::string_view id) {
  return Problem(404, std::string(kind) + " not found: " + std::string(id));
}
Reply Required(std::string_view field) { return Problem(400, std::string(field) + " is required"); }
Reply Deleted(std::string_view id) { return Ok(ToJson({{"id", Str(id)}, {"deleted", "true"}})); }

// Event is one charged or counted action, the source of every usage figure.
struct Event {
  std::int64_t at = 0;
  std::string kind;  // "number", "message", "call"
  std::int64_t cents = 0;
  std::string numberId, phoneNumber, agentId;
};

struct Tally {
  std::int64_t numbers = 0, messages = 0, calls = 0, cents = 0;
  void Add(const Event& e) {
    numbers += e.kind == "number";
    messages += e.kind == "message";
    calls += e.kind == "call";
    cents += e.cents;
  }
  Obj Fields() const {
    return {{"numbersBought", Num(numbers)},
            {"messagesSent", Num(messages)},
            {"callsPlaced", Num(calls)},
            {"cost", Usd(cents)}};
  }
};

struct Account {
  std::int64_t seq = 0;
  std::int64_t spentCents = 0;
  Coll agents, numbers, contacts, conversations, messages, calls, deliveries;
  Coll cards;       // by number id
  Coll agentHooks;  // by agent id
  std::optional<Obj> webhook;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> callTimes;  // start, end
  std::vector<Event> events;

  std::string NewId(std::string_view prefix) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "_%06lld", static_cast<long long>(++seq));
    return std::string(prefix) + buf;
  }
  // Charge takes cents from the budget; false when that would overdraw it.
  bool Charge(std::int64_t cents) {
    if (spentCents + cents > kBudgetCents) return false;
    spentCents += cents;
    return true;
  }
};

Reply Broke() { return Problem(402, "insufficient budget"); }

struct Ctx {
  Account& a;
  Params p;         // path parameters
  const Params& q;  // query
  Obj body;
  std::int64_t now;
};

// QueryInt reads a whole-number query field in [lo, hi]; def when it is absent.
std::expected<std::int64_t, Reply> QueryInt(const Ctx& c, const std::string& key, std::int64_t def,
                                            std::int64_t lo, std::int64_t hi) {
  auto it = c.q.find(key);
  if (it == c.q.end() || it->second.empty()) return def;
  const std::string& v = it->second;
  bool digits = v.size() <= 12 && std::all_of(v.begin(), v.end(), [](char ch) {
                  return std::isdigit(static_cast<unsigned char>(ch));
                });
  std::int64_t n = digits ? std::stoll(v) : -1;
  if (!digits || n < lo || n > hi) {
    return std::unexpected(Problem(
        400, key + " must be a whole number from " + Num(lo) + " to " + Num(hi) + ", not " + v));
  }
  return n;
}

std::string QueryText(const Ctx& c, const std::string& key) {
  auto it = c.q.find(key);
  return it == c.q.end() ? "" : it->second;
}

// Page answers one offset/limit page of a list under `key`.
Reply Page(const Ctx& c, const std::string& key, const std::vector<std::string>& items) {
  auto limit = QueryInt(c, "limit", 50, 1, 200);
  if (!limit) return limit.error();
  auto offset = QueryInt(c, "offset", 0, 0, 1000000000);
  if (!offset) return offset.error();
  auto from = std::min<std::size_t>(items.size(), static_cast<std::size_t>(*offset));
  auto to = std::min<std::size_t>(items.size(), from + static_cast<std::size_t>(*limit));
  std::vector<std::string> slice(items.begin() + static_cast<std::ptrdiff_t>(from),
                                 items.begin() + static_cast<std::ptrdiff_t>(to));
  return Ok(ToJson({{key, Array(slice)},
                    {"total", Num(static_cast<std::int64_t>(items.size()))},
                    {"limit", Num(*limit)},
                    {"offset", Num(*offset)}}));
}

// CursorPage answers messages newest first; "before"/"after" are message ids to page from.
Reply CursorPage(const Ctx& c, const std::vector<const Obj*>& newestFirst) {
  auto limit = QueryInt(c, "limit", 50, 1, 200);
  if (!limit) return limit.error();
  std::string after = QueryText(c, "after"), before = QueryText(c, "before");
  std::vector<std::string> page;
  bool more = false;
  std::string last;
  for (const Obj* m : newestFirst) {
    std::string id = Text(*m, "id");
    if (!after.empty() && id <= after) continue;
    if (!before.empty() && id >= before) continue;
    if (static_cast<std::int64_t>(page.size()) == *limit) {
      more = true;
      break;
    }
    page.push_back(ToJson(*m));
    last = id;
  }
  return Ok(ToJson({{"messages", Array(page)},
                    {"hasMore", Bool(more)},
                    {"nextBefore", more ? Str(last) : "null"}}));
}

// ---- views ----------------------------------------------------------------------------------

std::string AgentView(const Account& a, const std::string& id) {
  Obj v = a.agents.at(id);
  std::vector<std::string> nums;
  for (const auto& [nid, n] : a.numbers) {
    if (Text(n, "agentId") == id) nums.push_back(ToJson(n));
  }
  v["numbers"] = Array(nums);
  return ToJson(v);
}

std::string Transcript(const Obj& call) {
  std::string greeting = Text(call, "initialGreeting");
  if (greeting.empty()) greeting = "Hello! You are speaking with a sandbox agent.";
  const std::pair<const char*, std::string> lines[] = {
      {"agent", greeting},
      {"callee", "Hi! Is this a real call?"},
      {"agent", "No: this is tellwyn-sandbox. Nobody was dialled and nothing left this computer."},
  };
  std::vector<std::string> out;
  std::int64_t offset = 0;
  for (const auto& [speaker, text] : lines) {
    out.push_back(
        ToJson({{"speaker", Str(speaker)}, {"text", Str(text)}, {"offsetSeconds", Num(offset++)}}));
  }
  return Array(out);
}

bool CallEnded(const Account& a, const std::string& id, std::int64_t now) {
  return now >= a.callTimes.at(id).second;
}

Obj CallFields(const Account& a, const std::string& id, std::int64_t now) {
  Obj v = a.calls.at(id);
  auto [start, end] = a.callTimes.at(id);
  if (now >= end) {
    v["status"] = Str("completed");
    v["endedAt"] = Str(Iso(end));
    v["durationSeconds"] = Num(end - start);
    v["transcript"] = Transcript(v);
  } else {
    v["status"] = Str("in-progress");
    v["transcript"] = "[]";
  }
  return v;
}

std::string ConversationView(const Account& a, const std::string& id, std::int64_t messageLimit) {
  Obj v = a.conversations.at(id);
  std::vector<std::string> recent;
  for (auto it = a.messages.rbegin(); it != a.messages.rend(); ++it) {
    if (static_cast<std::int64_t>(recent.size()) == messageLimit) break;
    if (Text(it->second, "conversationId") == id) recent.push_back(ToJson(it->second));
  }
  v["messages"] = Array(recent);
  return ToJson(v);
}

// ---- usage ----------------------------------------------------------------------------------

Reply usage(Ctx& c) {
  const Account& a = c.a;
  Tally all;
  for (const Event& e : a.events) all.Add(e);
  Obj out = {
      {"plan", Str("sandbox")},
      {"budget", ToJson({{"currency", Str("USD")},
                         {"limit", Usd(kBudgetCents)},
                         {"spent", Usd(a.spentCents)},
                         {"remaining", Usd(kBudgetCents - a.spentCents)}})},
      {"numbers", ToJson({{"active", Num(static_cast<std::int64_t>(a.numbers.size()))},
                          {"holdLimit", Num(kNumberHoldLimit)},
                          {"bought", Num(all.numbers)},
                          {"price", Usd(kNumberCents)}})},
      {"messages", ToJson({{"sent", Num(all.messages)}, {"price", Usd(kMessageCents)}})},
      {"calls", ToJson({{"placed", Num(all.calls)}, {"price", Usd(kCallCents)}})},
      {"webhooks", ToJson({{"account", Bool(a.webhook.has_value())},
                           {"agents", Num(static_cast<std::int64_t>(a.agentHooks.size()))},
                           {"deliveries", Num(static_cast<std::int64_t>(a.deliveries.size()))}})},
  };
  return Ok(ToJson(out));
}

Reply usageDaily(Ctx& c) {
  auto days = QueryInt(c, "days", 7, 1, 366);
  if (!days) return days.error();
  std::vector<std::string> rows;
  for (std::int64_t i = *days - 1; i >= 0; --i) {
    std::string day = Day(c.now - i * 86400);
    Tally t;
    for (const Event& e : c.a.events) {
      if (Day(e.at) == day) t.Add(e);
    }
    Obj row = t.Fields();
    row["date"] = Str(day);
    rows.push_back(ToJson(row));
  }
  return Ok(ToJson({{"days", Array(rows)}, {"timezone", Str("UTC")}}));
}

Reply usageMonthly(Ctx& c) {
  auto months = QueryInt(c, "months", 3, 1, 60);
  if (!months) return months.error();
  std::string now = Month(c.now);
  int year = std::stoi(now.substr(0, 4)), month = std::stoi(now.substr(5, 2));
  std::vector<std::string> rows;
  for (std::int64_t i = *months - 1; i >= 0; --i) {
    int total = year * 12 + (month - 1) - static_cast<int>(i);
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02d", total / 12, total % 12 + 1);
    Tally t;
    for (const Event& e : c.a.events) {
      if (Month(e.at) == key) t.Add(e);
    }
    Obj row = t.Fields();
    row["month"] = Str(key);
    rows.push_back(ToJson(row));
  }
  return Ok(ToJson({{"months", Array(rows)}, {"timezone", Str("UTC")}}));
}

Reply usageByNumber(Ctx& c) {
  std::map<std::string, std::pair<std::string, Tally>> by;  // number id -> phone, tally
  for (const Event& e : c.a.events) {
    if (e.numberId.empty()) continue;
    auto& [phone, t] = by[e.numberId];
    phone = e.phoneNumber;
    t.Add(e);
  }
  std::vector<std::string> rows;
  for (const auto& [id, entry] : by) {
    Obj row = entry.second.Fields();
    row["numberId"] = Str(id);
    row["phoneNumber"] = Str(entry.first);
    row["active"] = Bool(c.a.numbers.contains(id));
    rows.push_back(ToJson(row));
  }
  return Ok(ToJson({{"numbers", Array(rows)}}));
}

Reply usageByAgent(Ctx& c) {
  static const std::map<std::string, std::int64_t> kPeriodDays = {
      {"day", 1}, {"week", 7}, {"month", 30}, {"year", 365}, {"all", 0}};
  std::string period = QueryText(c, "period");
  if (period.empty()) period = "month";
  auto it = kPeriodDays.find(period);
  if (it == kPeriodDays.end()) return Problem(400, "period must be day, week, month, year or all");
  std::int64_t since = it->second == 0 ? 0 : c.now - it->second * 86400;
  std::map<std::string, Tally> by;
  for (const Event& e : c.a.events) {
    if (!e.agentId.empty() && e.at >= since) by[e.agentId].Add(e);
  }
  std::vector<std::string> rows;
  for (const auto& [id, t] : by) {
    Obj row = t.Fields();
    row["agentId"] = Str(id);
    auto agent = c.a.agents.find(id);
    row["name"] = agent == c.a.agents.end() ? "null" : Str(Text(agent->second, "name"));
    rows.push_back(ToJson(row));
  }
  // Periods are rolling windows ending now, so the time zone changes no figure.
  std::string tz = QueryText(c, "tz");
  return Ok(ToJson(
      {{"agents", Array(rows)}, {"period", Str(period)}, {"tz", Str(tz.empty() ? "UTC" : tz)}}));
}

// ---- agents ---------------------------------------------------------------------------------

Reply listVoices(Ctx&) {
  static const std::string kVoices = Array({
      ToJson({{"id", Str("aria")}, {"name", Str("Aria")}, {"language", Str("en-US")}}),
      ToJson({{"id", Str("basil")}, {"name", Str("Basil")}, {"language", Str("en-GB")}}),
      ToJson({{"id", Str("coral")}, {"name", Str("Coral")}, {"language", Str("en-US")}}),
      ToJson({{"id", Str("dune")}, {"name", Str("Dune")}, {"language", Str("es-ES")}}),
  });
  return Ok(ToJson({{"voices", kVoices}}));
}

Reply listAgents(Ctx& c) {
  std::vector<std::string> items;
  for (const auto& [id, agent] : c.a.agents) items.push_back(AgentView(c.a, id));
  return Page(c, "agents", items);
}

// Protected members a body may not overwrite.
bool Protected(const std::string& key) {
  return key == "id" || key == "createdAt" || key == "numbers";
}

Reply createAgent(Ctx& c) {
  if (Text(c.body, "name").empty()) return Required("name");
  std::string id = c.a.NewId("agent");
  Obj agent;
  for (const auto& [k, v] : c.body) {
    if (!Protected(k)) agent[k] = v;
  }
  agent["id"] = Str(id);
  agent["createdAt"] = Str(Iso(c.now));
  c.a.agents[id] = std::move(agent);
  return Ok(AgentView(c.a, id));
}

Reply getAgent(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  return Ok(AgentView(c.a, id));
}

Reply updateAgent(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  auto it = c.a.agents.find(id);
  if (it == c.a.agents.end()) return NotFound("agent", id);
  for (const auto& [k, v] : c.body) {
    if (!Protected(k)) it->second[k] = v;
  }
  return Ok(AgentView(c.a, id));
}

Reply deleteAgent(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (c.a.agents.erase(id) == 0) return NotFound("agent", id);
  for (auto& [nid, n] : c.a.numbers) {
    if (Text(n, "agentId") == id) n["agentId"] = "null";
  }
  c.a.agentHooks.erase(id);
  return Deleted(id);
}

Reply attachNumber(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  std::string numberId = Text(c.body, "numberId");
  if (numberId.empty()) return Required("numberId");
  auto n = c.a.numbers.find(numberId);
  if (n == c.a.numbers.end()) return NotFound("number", numberId);
  n->second["agentId"] = Str(id);
  return Ok(AgentView(c.a, id));
}

Reply detachNumber(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  const std::string& numberId = c.p["number_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  auto n = c.a.numbers.find(numberId);
  if (n == c.a.numbers.end() || Text(n->second, "agentId") != id) {
    return NotFound("number attached to agent " + id, numberId);
  }
  n->second["agentId"] = "null";
  return Ok(AgentView(c.a, id));
}

// listWhere pages the members of coll whose `field` names the id in path parameter `param`.
Reply listWhere(Ctx& c, const Coll& coll, const std::string& key, const std::string& field,
                const std::string& id) {
  std::vector<std::string> items;
  for (const auto& [cid, o] : coll) {
    if (Text(o, field) != id) continue;
    items.push_back(&coll == &c.a.calls ? ToJson(CallFields(c.a, cid, c.now)) : ToJson(o));
  }
  return Page(c, key, items);
}

Reply listAgentConversations(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  return listWhere(c, c.a.conversations, "conversations", "agentId", id);
}

Reply listAgentCalls(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  return listWhere(c, c.a.calls, "calls", "agentId", id);
}

// ---- numbers --------------------------------------------------------------------------------

Reply listNumbers(Ctx& c) {
  std::vector<std::string> items;
  for (const auto& [id, n] : c.a.numbers) items.push_back(ToJson(n));
  return Page(c, "numbers", items);
}

Reply buyNumber(Ctx& c) {
  std::string agentId = Text(c.body, "agentId");
  if (!agentId.empty() && !c.a.agents.contains(agentId)) return NotFound("agent", agentId);
  std::string area = Text(c.body, "areaCode");
  if (auto it = c.body.find("areaCode"); area.empty() && it != c.body.end()) {
    area = it->second == "null" ? "" : it->second;  // a number such as 212
  }
  if (area.empty()) area = "415";
  if (area.size() != 3 || !std::all_of(area.begin(), area.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch));
      })) {
    return Problem(400, "areaCode must be three digits");
  }
  std::string country = Text(c.body, "country");
  if (country.empty()) country = "US";
  if (static_cast<std::int64_t>(c.a.numbers.size()) >= kNumberHoldLimit) {
    return Problem(403, "number hold limit reached (" + Num(kNumberHoldLimit) + ")");
  }
  if (!c.a.Charge(kNumberCents)) return Broke();
  std::string id = c.a.NewId("num");
  char phone[24];
  std::snprintf(phone, sizeof phone, "+1%s555%04lld", area.c_str(),
                static_cast<long long>(c.a.seq % 10000));
  Obj n = {{"id", Str(id)},
           {"phoneNumber", Str(phone)},
           {"status", Str("active")},
           {"agentId", agentId.empty() ? "null" : Str(agentId)},
           {"areaCode", Str(area)},
           {"country", Str(country)},
           {"price", Usd(kNumberCents)},
           {"createdAt", Str(Iso(c.now))}};
  c.a.numbers[id] = n;
  c.a.events.push_back({c.now, "number", kNumberCents, id, phone, agentId});
  return Ok(ToJson(n));
}

Reply getNumber(Ctx& c) {
  const std::string& id = c.p["number_id"];
  auto n = c.a.numbers.find(id);
  if (n == c.a.numbers.end()) return NotFound("number", id);
  return Ok(ToJson(n->second));
}

Reply releaseNumber(Ctx& c) {
  const std::string& id = c.p["number_id"];
  auto n = c.a.numbers.find(id);
  if (n == c.a.numbers.end()) return NotFound("number", id);
  Obj released = std::move(n->second);
  c.a.numbers.erase(n);
  c.a.cards.erase(id);
  released["status"] = Str("released");
  released["releasedAt"] = Str(Iso(c.now));
  return Ok(ToJson(released));
}

std::vector<const Obj*> MessagesWhere(const Account& a, const std::string& field,
                                      const std::string& id) {
  std::vector<const Obj*> out;
  for (auto it = a.messages.rbegin(); it != a.messages.rend(); ++it) {
    if (Text(it->second, field) == id) out.push_back(&it->second);
  }
  return out;
}

Reply listNumberMessages(Ctx& c) {
  const std::string& id = c.p["number_id"];
  if (!c.a.numbers.contains(id)) return NotFound("number", id);
  return CursorPage(c, MessagesWhere(c.a, "numberId", id));
}

Reply listNumberCalls(Ctx& c) {
  const std::string& id = c.p["number_id"];
  if (!c.a.numbers.contains(id)) return NotFound("number", id);
  return listWhere(c, c.a.calls, "calls", "fromNumberId", id);
}

Reply getContactCard(Ctx& c) {
  const std::string& id = c.p["number_id"];
  if (!c.a.numbers.contains(id)) return NotFound("number", id);
  auto card = c.a.cards.find(id);
  if (card == c.a.cards.end()) return NotFound("contact card of number", id);
  return Ok(ToJson(card->second));
}

Reply setContactCard(Ctx& c) {
  const std::string& id = c.p["number_id"];
  if (!c.a.numbers.contains(id)) return NotFound("number", id);
  Obj card;
  for (const char* k : {"avatarUrl", "displayName", "firstName", "lastName"}) {
    auto it = c.body.find(k);
    card[k] = it == c.body.end() ? "null" : it->second;
  }
  card["numberId"] = Str(id);
  card["updatedAt"] = Str(Iso(c.now));
  c.a.cards[id] = card;
  return Ok(ToJson(card));
}

Reply deleteContactCard(Ctx& c) {
  const std::string& id = c.p["number_id"];
  if (!c.a.numbers.contains(id)) return NotFound("number", id);
  if (c.a.cards.erase(id) == 0) return NotFound("contact card of number", id);
  return Deleted(id);
}

// ---- messages -------------------------------------------------------------------------------

// SendingNumber picks the number a message or call goes out from: the one named, else the agent's
// first, else the account's first.
std::expected<std::string, Reply> SendingNumber(const Account& a, const std::string& numberId,
                                                const std::string& fromNumber,
                                                const std::string& agentId) {
  if (!numberId.empty()) {
    if (!a.numbers.contains(numberId)) return std::unexpected(NotFound("number", numberId));
    return numberId;
  }
  for (const auto& [id, n] : a.numbers) {
    if (!fromNumber.empty() && Text(n, "phoneNumber") == fromNumber) return id;
  }
  if (!fromNumber.empty()) return std::unexpected(NotFound("number", fromNumber));
  for (const auto& [id, n] : a.numbers) {
    if (!agentId.empty() && Text(n, "agentId") == agentId) return id;
  }
  if (!a.numbers.empty()) return a.numbers.begin()->first;
  return std::unexpected(
      Problem(400, "no number to send from: buy one first (tellwyn.buy_number)"));
}

Reply sendMessage(Ctx& c) {
  std::string to = Text(c.body, "to_number");
  if (to.empty()) return Required("to_number");
  std::vector<std::string> media;
  if (std::string url = Text(c.body, "media_url"); !url.empty()) media.push_back(Str(url));
  if (auto it = c.body.find("media_urls"); it != c.body.end()) {
    auto elems = json::Elements(it->second);
    if (!elems) return Problem(400, "media_urls must be an array of texts");
    for (std::string_view e : *elems) {
      if (json::KindOf(e) != json::Kind::kString) {
        return Problem(400, "media_urls must be an array of texts");
      }
      media.emplace_back(e);
    }
  }
  std::string text = Text(c.body, "body");
  if (text.empty() && media.empty()) return Problem(400, "body or media_url is required");
  std::string agentId = Text(c.body, "agent_id");
  if (!agentId.empty() && !c.a.agents.contains(agentId)) return NotFound("agent", agentId);
  auto from = SendingNumber(c.a, Text(c.body, "number_id"), Text(c.body, "from_number"), agentId);
  if (!from) return from.error();
  std::string replyTo = Text(c.body, "reply_to_message_id");
  if (!replyTo.empty() && !c.a.messages.contains(replyTo)) return NotFound("message", replyTo);
  if (!c.a.Charge(kMessageCents)) return Broke();

  const Obj& number = c.a.numbers.at(*from);
  std::string phone = Text(number, "phoneNumber");
  if (agentId.empty()) agentId = Text(number, "agentId");
  std::string convId;
  for (const auto& [id, conv] : c.a.conversations) {
    if (Text(conv, "numberId") == *from && Text(conv, "participant") == to) convId = id;
  }
  if (convId.empty()) {
    convId = c.a.NewId("conv");
    c.a.conversations[convId] = {{"id", Str(convId)},
                                 {"numberId", Str(*from)},
                                 {"phoneNumber", Str(phone)},
                                 {"participant", Str(to)},
                                 {"agentId", agentId.empty() ? "null" : Str(agentId)},
                                 {"metadata", "{}"},
                                 {"createdAt", Str(Iso(c.now))}};
  }
  c.a.conversations[convId]["lastMessageAt"] = Str(Iso(c.now));
  std::string id = c.a.NewId("msg");
  std::string style = Text(c.body, "send_style");
  Obj m = {{"id", Str(id)},
           {"conversationId", Str(convId)},
           {"numberId", Str(*from)},
           {"agentId", agentId.empty() ? "null" : Str(agentId)},
           {"direction", Str("outbound")},
           {"from", Str(phone)},
           {"to", Str(to)},
           {"body", Str(text)},
           {"mediaUrls", Array(media)},
           {"sendStyle", style.empty() ? "null" : Str(style)},
           {"replyToMessageId", replyTo.empty() ? "null" : Str(replyTo)},
           {"status", Str("sent")},
           {"reactions", "[]"},
           {"price", Usd(kMessageCents)},
           {"createdAt", Str(Iso(c.now))}};
  c.a.messages[id] = m;
  c.a.events.push_back({c.now, "message", kMessageCents, *from, phone, agentId});
  return Ok(ToJson(m));
}

Reply react(Ctx& c) {
  const std::string& id = c.p["message_id"];
  auto m = c.a.messages.find(id);
  if (m == c.a.messages.end()) return NotFound("message", id);
  std::string reaction = Text(c.body, "reaction");
  if (reaction.empty()) return Required("reaction");
  std::string entry = ToJson({{"reaction", Str(reaction)}, {"createdAt", Str(Iso(c.now))}});
  std::string& list = m->second["reactions"];
  list = list == "[]" ? "[" + entry + "]" : list.substr(0, list.size() - 1) + "," + entry + "]";
  return Ok(ToJson({{"messageId", Str(id)}, {"reaction", Str(reaction)}, {"status", Str("sent")}}));
}

// ---- calls ----------------------------------------------------------------------------------

Reply listCalls(Ctx& c) {
  std::string direction = QueryText(c, "direction"), status = QueryText(c, "status");
  std::vector<std::string> items;
  for (const auto& [id, call] : c.a.calls) {
    Obj v = CallFields(c.a, id, c.now);
    if (!direction.empty() && Text(v, "direction") != direction) continue;
    if (!status.empty() && Text(v, "status") != status) continue;
    items.push_back(ToJson(v));
  }
  return Page(c, "calls", items);
}

Reply placeCall(Ctx& c) {
  std::string to = Text(c.body, "toNumber");
  if (to.empty()) return Required("toNumber");
  std::string agentId = Text(c.body, "agentId");
  if (!agentId.empty() && !c.a.agents.contains(agentId)) return NotFound("agent", agentId);
  auto from = SendingNumber(c.a, Text(c.body, "fromNumberId"), "", agentId);
  if (!from) return from.error();
  if (!c.a.Charge(kCallCents)) return Broke();
  const Obj& number = c.a.numbers.at(*from);
  if (agentId.empty()) agentId = Text(number, "agentId");
  std::string id = c.a.NewId("call");
  Obj call = {{"id", Str(id)},
              {"direction", Str("outbound")},
              {"from", Str(Text(number, "phoneNumber"))},
              {"to", Str(to)},
              {"fromNumberId", Str(*from)},
              {"agentId", agentId.empty() ? "null" : Str(agentId)},
              {"price", Usd(kCallCents)},
              {"startedAt", Str(Iso(c.now))}};
  for (const char* k : {"initialGreeting", "systemPrompt", "voice", "variables"}) {
    if (auto it = c.body.find(k); it != c.body.end()) call[k] = it->second;
  }
  c.a.calls[id] = call;
  c.a.callTimes[id] = {c.now, c.now + kCallSeconds};
  c.a.events.push_back({c.now, "call", kCallCents, *from, Text(number, "phoneNumber"), agentId});
  return Ok(ToJson(CallFields(c.a, id, c.now)));
}

Reply getCall(Ctx& c) {
  const std::string& id = c.p["call_id"];
  if (!c.a.calls.contains(id)) return NotFound("call", id);
  return Ok(ToJson(CallFields(c.a, id, c.now)));
}

Reply endCall(Ctx& c) {
  const std::string& id = c.p["call_id"];
  if (!c.a.calls.contains(id)) return NotFound("call", id);
  if (CallEnded(c.a, id, c.now)) return Problem(409, "call already ended: " + id);
  c.a.callTimes[id].second = c.now;
  return Ok(ToJson(CallFields(c.a, id, c.now)));
}

Reply getTranscript(Ctx& c) {
  const std::string& id = c.p["call_id"];
  if (!c.a.calls.contains(id)) return NotFound("call", id);
  Obj v = CallFields(c.a, id, c.now);
  return Ok(
      ToJson({{"callId", Str(id)}, {"status", v["status"]}, {"transcript", v["transcript"]}}));
}

// ---- conversations --------------------------------------------------------------------------

Reply listConversations(Ctx& c) {
  std::vector<std::string> items;
  for (const auto& [id, conv] : c.a.conversations) items.push_back(ToJson(conv));
  return Page(c, "conversations", items);
}

// withConversation answers 404 for an unknown conversation id, else runs fn on it.
template <class Fn>
Reply withConversation(Ctx& c, Fn fn) {
  const std::string& id = c.p["conversation_id"];
  auto it = c.a.conversations.find(id);
  if (it == c.a.conversations.end()) return NotFound("conversation", id);
  return fn(id, it->second);
}

Reply getConversation(Ctx& c) {
  auto limit = QueryInt(c, "message_limit", 20, 0, 200);
  if (!limit) return limit.error();
  return withConversation(
      c, [&](const std::string& id, Obj&) { return Ok(ConversationView(c.a, id, *limit)); });
}

Reply updateConversation(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Obj& conv) {
    auto m = c.body.find("metadata");
    if (m == c.body.end()) return Required("metadata");
    if (json::KindOf(m->second) != json::Kind::kObject) {
      return Problem(400, "metadata must be an object");
    }
    conv["metadata"] = m->second;
    return Ok(ConversationView(c.a, id, 0));
  });
}

Reply listConversationMessages(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Obj&) {
    return CursorPage(c, MessagesWhere(c.a, "conversationId", id));
  });
}

Reply typing(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Obj&) {
    return Ok(ToJson({{"conversationId", Str(id)}, {"typing", "true"}}));
  });
}

Reply setBackground(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Obj& conv) {
    std::string url = Text(c.body, "image_url");
    if (url.empty()) return Required("image_url");
    conv["backgroundImageUrl"] = Str(url);
    return Ok(ConversationView(c.a, id, 0));
  });
}

Reply clearBackground(Ctx& c) {
  return withConversation(c, [&](const std::string& id, Obj& conv) {
    conv.erase("backgroundImageUrl");
    return Ok(ConversationView(c.a, id, 0));
  });
}

// ---- contacts -------------------------------------------------------------------------------

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Reply listContacts(Ctx& c) {
  std::string search = Lower(QueryText(c, "search"));
  std::vector<std::string> items;
  for (const auto& [id, contact] : c.a.contacts) {
    bool hit = search.empty();
    for (const char* k : {"name", "phoneNumber", "email", "notes"}) {
      hit = hit || Lower(Text(contact, k)).find(search) != std::string::npos;
    }
    if (hit) items.push_back(ToJson(contact));
  }
  return Page(c, "contacts", items);
}

// phoneTaken names the contact other than `self` that already has phone, or "".
std::string phoneTaken(const Account& a, const std::string& phone, const std::string& self) {
  for (const auto& [id, contact] : a.contacts) {
    if (id != self && Text(contact, "phoneNumber") == phone) return id;
  }
  return "";
}

Reply conflict(const std::string& phone, const std::string& other) {
  return Problem(409, "a contact with phone number " + phone + " already exists: " + other);
}

Reply createContact(Ctx& c) {
  std::string phone = Text(c.body, "phoneNumber");
  if (phone.empty()) return Required("phoneNumber");
  if (std::string other = phoneTaken(c.a, phone, ""); !other.empty()) return conflict(phone, other);
  std::string id = c.a.NewId("contact");
  Obj contact;
  for (const auto& [k, v] : c.body) {
    if (!Protected(k)) contact[k] = v;
  }
  contact["id"] = Str(id);
  contact["createdAt"] = Str(Iso(c.now));
  c.a.contacts[id] = contact;
  return Ok(ToJson(contact));
}

Reply getContact(Ctx& c) {
  const std::string& id = c.p["contact_id"];
  auto it = c.a.contacts.find(id);
  if (it == c.a.contacts.end()) return NotFound("contact", id);
  return Ok(ToJson(it->second));
}

Reply updateContact(Ctx& c) {
  const std::string& id = c.p["contact_id"];
  auto it = c.a.contacts.find(id);
  if (it == c.a.contacts.end()) return NotFound("contact", id);
  if (std::string phone = Text(c.body, "phoneNumber"); !phone.empty()) {
    if (std::string other = phoneTaken(c.a, phone, id); !other.empty()) {
      return conflict(phone, other);
    }
  }
  for (const auto& [k, v] : c.body) {
    if (!Protected(k)) it->second[k] = v;
  }
  return Ok(ToJson(it->second));
}

Reply deleteContact(Ctx& c) {
  const std::string& id = c.p["contact_id"];
  if (c.a.contacts.erase(id) == 0) return NotFound("contact", id);
  return Deleted(id);
}

// ---- webhooks -------------------------------------------------------------------------------

std::expected<Obj, Reply> HookFromBody(const Ctx& c, std::string_view owner) {
  std::string url = Text(c.body, "url");
  if (url.empty()) return std::unexpected(Required("url"));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected(Problem(400, "url must start with https:// or http://"));
  }
  Obj hook = {{"url", Str(url)}, {"owner", Str(owner)}, {"updatedAt", Str(Iso(c.now))}};
  for (const char* k : {"timeout", "contextLimit"}) {
    auto it = c.body.find(k);
    hook[k] = it == c.body.end() ? "null" : it->second;
  }
  return hook;
}

Reply getWebhook(Ctx& c) {
  if (!c.a.webhook) return Problem(404, "no webhook set");
  return Ok(ToJson(*c.a.webhook));
}

Reply setWebhook(Ctx& c) {
  auto hook = HookFromBody(c, "account");
  if (!hook) return hook.error();
  c.a.webhook = *hook;
  return Ok(ToJson(*hook));
}

Reply deleteWebhook(Ctx& c) {
  if (!c.a.webhook) return Problem(404, "no webhook set");
  c.a.webhook.reset();
  return Ok(ToJson({{"deleted", "true"}}));
}

std::vector<const Obj*> RecentDeliveries(const Ctx& c, std::int64_t hours) {
  std::vector<const Obj*> out;
  std::string since = Iso(c.now - hours * 3600);
  for (auto it = c.a.deliveries.rbegin(); it != c.a.deliveries.rend(); ++it) {
    if (Text(it->second, "createdAt") >= since) out.push_back(&it->second);
  }
  return out;
}

Reply listWebhookDeliveries(Ctx& c) {
  auto hours = QueryInt(c, "hours", 24, 1, 24 * 90);
  if (!hours) return hours.error();
  std::vector<std::string> items;
  for (const Obj* d : RecentDeliveries(c, *hours)) items.push_back(ToJson(*d));
  return Page(c, "deliveries", items);
}

Reply webhookDeliveryStats(Ctx& c) {
  auto hours = QueryInt(c, "hours", 24, 1, 24 * 90);
  if (!hours) return hours.error();
  auto n = static_cast<std::int64_t>(RecentDeliveries(c, *hours).size());
  return Ok(ToJson({{"hours", Num(*hours)},
                    {"total", Num(n)},
                    {"simulated", Num(n)},
                    {"succeeded", "0"},
                    {"failed", "0"}}));
}

Reply testWebhook(Ctx& c) {
  std::string agentId = QueryText(c, "agentId");
  const Obj* hook = nullptr;
  if (!agentId.empty()) {
    if (!c.a.agents.contains(agentId)) return NotFound("agent", agentId);
    if (auto it = c.a.agentHooks.find(agentId); it != c.a.agentHooks.end()) hook = &it->second;
  }
  if (!hook && c.a.webhook) hook = &*c.a.webhook;
  if (!hook) return Problem(400, "no webhook set");
  std::string id = c.a.NewId("dlv");
  // The sandbox never calls out: a delivery is recorded, not sent.
  Obj d = {{"id", Str(id)},
           {"event", Str("test")},
           {"url", hook->at("url")},
           {"agentId", agentId.empty() ? "null" : Str(agentId)},
           {"status", Str("simulated")},
           {"note", Str("tellwyn-sandbox records deliveries but sends no requests")},
           {"createdAt", Str(Iso(c.now))}};
  c.a.deliveries[id] = d;
  return Ok(ToJson(d));
}

Reply getAgentWebhook(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  auto it = c.a.agentHooks.find(id);
  if (it == c.a.agentHooks.end()) return Problem(404, "no webhook set for agent " + id);
  return Ok(ToJson(it->second));
}

Reply setAgentWebhook(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  auto hook = HookFromBody(c, id);
  if (!hook) return hook.error();
  c.a.agentHooks[id] = *hook;
  return Ok(ToJson(*hook));
}

Reply deleteAgentWebhook(Ctx& c) {
  const std::string& id = c.p["agent_id"];
  if (!c.a.agents.contains(id)) return NotFound("agent", id);
  if (c.a.agentHooks.erase(id) == 0) return Problem(404, "no webhook set for agent " + id);
  return Ok(ToJson({{"agentId", Str(id)}, {"deleted", "true"}}));
}

// ---- routing --------------------------------------------------------------------------------

struct Route {
  std::string_view verb;
  std::string_view tmpl;
  Reply (*fn)(Ctx&);
};

// The broker's routes; literal paths come before templates that would also match them.
constexpr Route kRoutes[] = {
    {"GET", "/v1/usage", usage},
    {"GET", "/v1/usage/daily", usageDaily},
    {"GET", "/v1/usage/monthly", usageMonthly},
    {"GET", "/v1/usage/by-number", usageByNumber},
    {"GET", "/v1/usage/by-agent", usageByAgent},
    {"GET", "/v1/agents/voices", listVoices},
    {"GET", "/v1/agents", listAgents},
    {"POST", "/v1/agents", createAgent},
    {"GET", "/v1/agents/{agent_id}", getAgent},
    {"PATCH", "/v1/agents/{agent_id}", updateAgent},
    {"DELETE", "/v1/agents/{agent_id}", deleteAgent},
    {"POST", "/v1/agents/{agent_id}/numbers", attachNumber},
    {"DELETE", "/v1/agents/{agent_id}/numbers/{number_id}", detachNumber},
    {"GET", "/v1/agents/{agent_id}/conversations", listAgentConversations},
    {"GET", "/v1/agents/{agent_id}/calls", listAgentCalls},
    {"GET", "/v1/numbers", listNumbers},
    {"POST", "/v1/numbers", buyNumber},
    {"GET", "/v1/numbers/{number_id}", getNumber},
    {"DELETE", "/v1/numbers/{number_id}", releaseNumber},
    {"GET", "/v1/numbers/{number_id}/messages", listNumberMessages},
    {"GET", "/v1/numbers/{number_id}/calls", listNumberCalls},
    {"GET", "/v1/numbers/{number_id}/contact-card", getContactCard},
    {"PUT", "/v1/numbers/{number_id}/contact-card", setContactCard},
    {"DELETE", "/v1/numbers/{number_id}/contact-card", deleteContactCard},
    {"POST", "/v1/messages", sendMessage},
    {"POST", "/v1/messages/{message_id}/reactions", react},
    {"GET", "/v1/calls", listCalls},
    {"POST", "/v1/calls", placeCall},
    {"GET", "/v1/calls/{call_id}", getCall},
    {"POST", "/v1/calls/{call_id}/end", endCall},
    {"GET", "/v1/calls/{call_id}/transcript", getTranscript},
    {"GET", "/v1/conversations", listConversations},
    {"GET", "/v1/conversations/{conversation_id}", getConversation},
    {"PATCH", "/v1/conversations/{conversation_id}", updateConversation},
    {"GET", "/v1/conversations/{conversation_id}/messages", listConversationMessages},
    {"POST", "/v1/conversations/{conversation_id}/typing", typing},
    {"POST", "/v1/conversations/{conversation_id}/background", setBackground},
    {"DELETE", "/v1/conversations/{conversation_id}/background", clearBackground},
    {"GET", "/v1/contacts", listContacts},
    {"POST", "/v1/contacts", createContact},
    {"GET", "/v1/contacts/{contact_id}", getContact},
    {"PATCH", "/v1/contacts/{contact_id}", updateContact},
    {"DELETE", "/v1/contacts/{contact_id}", deleteContact},
    {"GET", "/v1/webhooks", getWebhook},
    {"POST", "/v1/webhooks", setWebhook},
    {"DELETE", "/v1/webhooks", deleteWebhook},
    {"GET", "/v1/webhooks/deliveries", listWebhookDeliveries},
    {"GET", "/v1/webhooks/deliveries/stats", webhookDeliveryStats},
    {"POST", "/v1/webhooks/test", testWebhook},
    {"GET", "/v1/agents/{agent_id}/webhook", getAgentWebhook},
    {"POST", "/v1/agents/{agent_id}/webhook", setAgentWebhook},
    {"DELETE", "/v1/agents/{agent_id}/webhook", deleteAgentWebhook},
};
static_assert(std::size(kRoutes) == 52);

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    path.remove_prefix(1);  // the leading '/'
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// Match fills the placeholders of tmpl from path; false when the path has another shape.
bool Match(std::string_view tmpl, const std::vector<std::string_view>& path, Params& params) {
  std::vector<std::string_view> t = Segments(tmpl);
  if (t.size() != path.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].starts_with('{')) {
      if (path[i].empty()) return false;
      params[std::string(t[i].substr(1, t[i].size() - 2))] = std::string(path[i]);
    } else if (t[i] != path[i]) {
      return false;
    }
  }
  return true;
}

std::string Base64NoPad(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// DecodeExact decodes unpadded standard base64 into exactly want bytes.
bool DecodeExact(std::string_view text, unsigned char* out, std::size_t want) {
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out, want, text.data(), text.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  return rc == 0 && len == want && end == text.data() + text.size();
}

}  // namespace

std::int64_t WallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

base::Result<std::string> VerifySignature(std::string_view method, std::string_view path,
                                          std::string_view caller, std::string_view timestamp,
                                          std::string_view signature, std::string_view body,
                                          std::int64_t now) {
  if (sodium_init() < 0) return base::Fail("libsodium failed to initialise");
  for (auto [name, value] : {std::pair{"X-Karvo-Caller", caller},
                             {"X-Karvo-Timestamp", timestamp},
                             {"X-Karvo-Signature", signature}}) {
    if (value.empty()) return base::Fail(std::string("missing ") + name + " header");
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  if (!DecodeExact(caller, pk, sizeof pk)) {
    return base::Fail("X-Karvo-Caller is not an Ed25519 public key in unpadded base64");
  }
  if (timestamp.size() > 12 || !std::all_of(timestamp.begin(), timestamp.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch));
      })) {
    return base::Fail("X-Karvo-Timestamp is not a Unix time in seconds");
  }
  std::int64_t ts = std::stoll(std::string(timestamp));
  if (std::int64_t skew = ts > now ? ts - now : now - ts; skew > kMaxClockSkewSeconds) {
    return base::Fail("X-Karvo-Timestamp is " + std::to_string(skew) +
                      " s away from the sandbox's clock (at most " +
                      std::to_string(kMaxClockSkewSeconds) + " s allowed)");
  }
  unsigned char sig[crypto_sign_BYTES];
  if (!DecodeExact(signature, sig, sizeof sig)) {
    return base::Fail("X-Karvo-Signature is not an Ed25519 signature in unpadded base64");
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string message;
  message.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  message += Base64NoPad(digest, sizeof digest);
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0) {
    return base::Fail("X-Karvo-Signature does not verify for " + std::string(method) + " " +
                      std::string(path) +
                      " (method, path, timestamp or body differ from what was signed)");
  }
  return std::string(caller);
}

struct Sandbox::State {
  std::mutex mu;
  std::map<std::string, Account> accounts;  // by caller key
};

Sandbox::Sandbox(std::string base, UnixClock now)
    : base_(std::move(base)), now_(std::move(now)), state_(std::make_unique<State>()) {
  while (base_.ends_with('/')) base_.pop_back();
}

Sandbox::~Sandbox() = default;

Reply Sandbox::Handle(const HttpRequest& req) {
  std::string_view path = req.path;
  if (!path.starts_with(base_) || path.size() <= base_.size() || path[base_.size()] != '/') {
    return Problem(404, "no such path: " + req.path + " (the sandbox serves under " +
                            (base_.empty() ? "/" : base_) + ")");
  }
  auto header = [&](const std::string& name) -> std::string_view {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string_view() : std::string_view(it->second);
  };
  std::int64_t now = now_();
  auto caller =
      VerifySignature(req.method, req.path, header("X-Karvo-Caller"), header("X-Karvo-Timestamp"),
                      header("X-Karvo-Signature"), req.body, now);
  if (!caller) return Problem(401, caller.error().text);

  std::vector<std::string_view> segments = Segments(path.substr(base_.size()));
  bool pathKnown = false;
  for (const Route& r : kRoutes) {
    Params params;
    if (!Match(r.tmpl, segments, params)) continue;
    pathKnown = true;
    if (r.verb != req.method) continue;
    Obj body;
    if (!req.body.empty()) {
      if (!json::Valid(req.body) || json::KindOf(req.body) != json::Kind::kObject) {
        return Problem(400, "the request body must be a JSON object");
      }
      auto members = json::ObjectMap(req.body);
      if (!members) return Problem(400, members.error().text);
      for (const auto& [k, v] : *members) body[k] = std::string(v);
    }
    std::lock_guard lock(state_->mu);
    Ctx c{state_->accounts[*caller], std::move(params), req.query, std::move(body), now};
    return r.fn(c);
  }
  if (pathKnown) return Problem(405, "method " + req.method + " not allowed on " + req.path);
  return Problem(404, "no such route: " + req.method + " " + req.path);
}

void Mount(httplib::Server& srv, Sandbox& sb, bool log) {
  auto handler = [&sb](const httplib::Request& r, httplib::Response& res) {
    HttpRequest h{r.method, r.path, {}, {}, r.body};
    for (const char* name : {"X-Karvo-Caller", "X-Karvo-Timestamp", "X-Karvo-Signature"}) {
      if (r.has_header(name)) h.headers[name] = r.get_header_value(name);
    }
    for (const auto& [k, v] : r.params) h.query.emplace(k, v);  // the first value wins
    Reply rep = sb.Handle(h);
    res.status = rep.status;
    res.set_content(rep.body, "application/json");
  };
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  if (log) {
    srv.set_logger([](const httplib::Request& r, const httplib::Response& res) {
      std::string line =
          "tellwyn-sandbox: " + r.method + " " + r.path + " -> " + std::to_string(res.status);
      if (res.status >= 400) line += " " + res.body;
      line += '\n';
      // One write per line keeps lines whole when several connections log at once.
      (void)!::write(2, line.data(), line.size());
    });
  }
}

}  // namespace tellwyn::sandbox
