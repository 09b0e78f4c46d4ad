// Usage figures, all computed from the account's usage events.
#include <fmt/format.h>

#include <ctime>

#include "routes.hpp"
#include "state.hpp"

namespace tellwyn::sandbox {
namespace {

// usd splits cents into whole units and two padded digits: 1234 gives "12.34" and 5 gives "0.05".
std::string usd(std::int64_t cents) { return fmt::format("{}.{:02d}", cents / 100, cents % 100); }

// timeText formats a Unix time in UTC, so day and month borders do not depend on the machine's
// time zone. strftime leaves buf undefined when the text does not fit; with a four-digit year, the
// two formats used here need at most 11 of its 32 bytes.
std::string timeText(std::int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
std::string dayText(std::int64_t t) { return timeText(t, "%Y-%m-%d"); }
std::string monthText(std::int64_t t) { return timeText(t, "%Y-%m"); }

// Tally sums events into per-kind counts and a cost. An event's cents go into the cost whatever
// its kind, while only the three kinds named in Add are counted.
struct Tally {
  std::int64_t numbers = 0, messages = 0, calls = 0, cents = 0;
  void Add(const Value& e) {
    std::string kind = Text(e, "kind");
    numbers += kind == "number";
    messages += kind == "message";
    calls += kind == "call";
    cents += Int(e, "cents");
  }
  // Fields returns an unfinished Builder, so each caller can append its own keys, such as date or
  // numberId, before Done.
  Builder Fields(Alloc& a) const {
    Builder b(a);
    b.I("numbersBought", numbers).I("messagesSent", messages).I("callsPlaced", calls);
    b.S("cost", usd(cents));
    return b;
  }
};

const Value& events(Ctx& c) { return Member(c.acct, "events", c.a); }

}  // namespace

Reply Usage(Ctx& c) {
  Tally all;
  for (const Value& e : events(c).GetArray()) all.Add(e);
  // The budget figures come from the account's running totals, while bought, sent and placed are
  // counted from events.
  std::int64_t budget = Int(c.acct, "budgetCents"), spent = Int(c.acct, "spentCents");
  // held counts the numbers the account has now, and bought counts purchases. After buying three
  // and releasing one, used is 2 and bought is 3, because a release records no event.
  auto held = static_cast<std::int64_t>(Coll(c, "numbers").MemberCount());
  std::int64_t delivered = 0, failed = 0;
  for (auto& d : Coll(c, "deliveries").GetObject()) {
    std::string st = Text(d.value, "status");
    // A delivery with another status adds to neither count, so the two can sum to less than the
    // deliveries figure.
    delivered += st == "delivered";
    failed += st == "failed";
  }
  ReplyDoc out;
  auto& a = out.a();
  Value doc =
      Builder(a)
          .S("plan", "sandbox")
          .V("budget", Builder(a)
                           .S("currency", "USD")
                           .S("limit", usd(budget))
                           .S("spent", usd(spent))
                           .S("remaining", usd(budget - spent))
                           .Done())
          .V("numbers", Builder(a)
                            .I("used", held)
                            .I("limit", kNumberHoldLimit)
                            .I("remaining", kNumberHoldLimit - held)
                            .I("bought", all.numbers)
                            .S("price", usd(kNumberCents))
                            .Done())
          .V("messages", Builder(a)
                             .I("sent", all.messages)
                             .I("received",
                                [&] {
                                  std::int64_t n = 0;
                                  for (auto& m : Coll(c, "messages").GetObject()) {
                                    n += Text(m.value, "direction") == "inbound";
                                  }
                                  return n;
                                }())
                             .S("price", usd(kSmsCents))
                             .Done())
          .V("calls", Builder(a)
                          .I("placed", all.calls)
                          .I("total", static_cast<std::int64_t>(Coll(c, "calls").MemberCount()))
                          .S("price", usd(kCallCents))
                          .Done())
          .V("webhooks",
             Builder(a)
                 .B("account", !IsNull(c.acct, "webhook"))
                 .I("agents", static_cast<std::int64_t>(Coll(c, "agentHooks").MemberCount()))
                 .I("deliveries", static_cast<std::int64_t>(Coll(c, "deliveries").MemberCount()))
                 .I("delivered", delivered)
                 .I("failed", failed)
                 .Done())
          .Done();
  return Ok(doc);
}

Reply UsageDaily(Ctx& c) {
  std::int64_t days = QueryInt(c, "days", 30);
  ReplyDoc out;
  Value rows(rapidjson::kArrayType);
  // Rows run from the oldest day to today, and a day without events still gets a row of zeros.
  // With days = 3, i goes 2, 1, 0. Fixed steps of 86400 s hit each date once because the dates are
  // in UTC, which has no daylight saving shifts.
  for (std::int64_t i = days - 1; i >= 0; --i) {
    std::string day = dayText(c.now - i * 86400);
    Tally t;
    for (const Value& e : events(c).GetArray()) {
      if (dayText(Int(e, "at")) == day) t.Add(e);
    }
    rows.PushBack(t.Fields(out.a()).S("date", day).Done(), out.a());
  }
  Set(out.doc, "days", std::move(rows), out.a());
  SetStr(out.doc, "timezone", "UTC", out.a());
  return Ok(out.doc);
}

Reply UsageMonthly(Ctx& c) {
  std::int64_t months = QueryInt(c, "months", 3);
  std::string now = monthText(c.now);
  int year = std::stoi(now.substr(0, 4)), month = std::stoi(now.substr(5, 2));
  ReplyDoc out;
  Value rows(rapidjson::kArrayType);
  for (std::int64_t i = months - 1; i >= 0; --i) {
    // Months are counted as one running number, so a step back crosses the year by itself. From
    // 2024-02 with i = 3: 2024 * 12 + 1 - 3 = 24286, which is 2023 * 12 with 10 left over, hence
    // 2023-11.
    int total = year * 12 + (month - 1) - static_cast<int>(i);
    std::string key = fmt::format("{:04d}-{:02d}", total / 12, total % 12 + 1);
    Tally t;
    for (const Value& e : events(c).GetArray()) {
      if (monthText(Int(e, "at")) == key) t.Add(e);
    }
    rows.PushBack(t.Fields(out.a()).S("month", key).Done(), out.a());
  }
  Set(out.doc, "months", std::move(rows), out.a());
  SetStr(out.doc, "timezone", "UTC", out.a());
  return Ok(out.doc);
}

Reply UsageByNumber(Ctx& c) {
  std::map<std::string, std::pair<std::string, Tally>> by;
  for (const Value& e : events(c).GetArray()) {
    std::string id = Text(e, "numberId");
    if (id.empty()) continue;
    auto& [phone, t] = by[id];
    // Overwritten by each event, so the row shows the phone number of the last event read for this
    // id.
    phone = Text(e, "phoneNumber");
    t.Add(e);
  }
  ReplyDoc out;
  Value rows(rapidjson::kArrayType);
  // A released number keeps its row, with active false, since rows come from events and not from
  // the held numbers. The map orders them by id.
  for (const auto& [id, entry] : by) {
    rows.PushBack(entry.second.Fields(out.a())
                      .S("numberId", id)
                      .S("phoneNumber", entry.first)
                      .B("active", Find(Coll(c, "numbers"), id) != nullptr)
                      .Done(),
                  out.a());
  }
  Set(out.doc, "numbers", std::move(rows), out.a());
  return Ok(out.doc);
}

Reply UsageByAgent(Ctx& c) {
  std::string period = QueryText(c, "period");
  // A period other than week or month, the empty one included, covers 365 days.
  std::int64_t days = period == "week" ? 7 : period == "month" ? 30 : 365;
  std::int64_t since = c.now - days * 86400;
  std::map<std::string, Tally> by;
  for (const Value& e : events(c).GetArray()) {
    if (!Text(e, "agentId").empty() && Int(e, "at") >= since) by[Text(e, "agentId")].Add(e);
  }
  ReplyDoc out;
  Value rows(rapidjson::kArrayType);
  for (const auto& [id, t] : by) {
    // An agent that no longer exists keeps its row, and an empty name is passed on for it.
    const Value* agent = Find(Coll(c, "agents"), id);
    rows.PushBack(t.Fields(out.a())
                      .S("agentId", id)
                      .SOrNull("name", agent ? Text(*agent, "name") : "")
                      .Done(),
                  out.a());
  }
  Set(out.doc, "agents", std::move(rows), out.a());
  SetStr(out.doc, "period", period, out.a());
  // Periods are rolling windows ending now, so the time zone changes no figure.
  std::string tz = QueryText(c, "tz");
  SetStr(out.doc, "tz", tz.empty() ? "UTC" : tz, out.a());
  return Ok(out.doc);
}

}  // namespace tellwyn::sandbox
