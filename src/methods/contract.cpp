/*
 * Builds a table of request contracts and tests calls against it, either as the JSON payload a
 * caller writes or as a request already split into query and body. Contracts() builds the table on
 * first use and it stays constant from then on, so a caller looks up its row and passes it to
 * CheckPayload or Check. Both refuse unknown names first, then walk the parameters in table order
 * and return the first problem as text. CheckValue starts from a JSON value and CheckText from
 * plain text, and both lead to checkForm. What checkForm accepts and what Describe publishes must
 * change together.
 */
#include "methods/contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "json/json.hpp"

namespace tellwyn::methods {
namespace {

// Short builders keep the table one line per parameter.
Param path(std::string_view name) { return {.name = name, .required = true, .in = In::kPath}; }
// Both bounds are inclusive. The value is judged as text by checkForm, which also refuses more
// than 12 digits, so hi has to stay below 1e12 to be reachable.
Param whole(std::string_view name, double lo, double hi) {
  // Designated initializers must follow the declaration order of Param's members, so a member
  // moved in the struct breaks these builders at compile time.
  return {.name = name, .in = In::kQuery, .form = Form::kWhole, .lo = lo, .hi = hi};
}
Param limit() { return whole("limit", 1, 200); }
Param offset() { return whole("offset", 0, 1e9); }
Param hours() { return whole("hours", 1, 720); }
// Takes a time, not an opaque token: the text must pass isoTime.
Param cursor(std::string_view name) {
  return {.name = name, .in = In::kQuery, .form = Form::kIsoTime};
}
// The place is left at Param's default, the body. makeContracts turns it into the query for GET
// and DELETE rows.
Param body(std::string_view name, Type t = Type::kString, bool isRequired = false) {
  return {.name = name, .type = t, .required = isRequired};
}
Param required(std::string_view name) { return body(name, Type::kString, true); }
// The form stays kAny, so membership in oneOf is the whole check. Query choices on a GET pass
// In::kQuery themselves, after isRequired.
Param choice(std::string_view name, std::vector<std::string_view> oneOf, bool isRequired = false,
             In in = In::kBody) {
  return {.name = name, .required = isRequired, .in = in, .oneOf = std::move(oneOf)};
}
Param shaped(std::string_view name, Form form, bool isRequired = false) {
  return {.name = name, .required = isRequired, .form = form};
}
// For body numbers, where fractions count: voiceSpeed takes 1.25 between 0.5 and 2. The bounds are
// tested in CheckValue alone, since checkForm lets kRange through, so a query number needs whole()
// instead.
Param ranged(std::string_view name, double lo, double hi) {
  return {.name = name, .type = Type::kNumber, .form = Form::kRange, .lo = lo, .hi = hi};
}

// Shared by create_agent and update_agent, so both accept the same tiers. The vector is filled
// during static initialization, so Contracts() must not run before that.
const std::vector<std::string_view> kModelTiers = {"turbo", "balanced", "max"};

// The order matters to callers: the first failing field in this list is the one reported, and the
// "this method takes" text lists the fields in the same order.
std::vector<Param> agentFields() {
  return {
      choice("ambientSound", {"none", "office", "coffee-shop", "outdoor"}),
      body("beginMessage"),
      choice("denoisingMode", {"noise-cancellation", "noise-and-background-speech-cancellation"}),
      body("enableBackchannel", Type::kBoolean),
      body("enableMessaging", Type::kBoolean),
      ranged("interruptionSensitivity", 0.0, 1.0),
      body("language"),
      ranged("maxSilenceMs", 1, 86400000),
      choice("modelTier", kModelTiers),
      required("name"),
      choice("sttMode", {"fast", "accurate"}),
      body("systemPrompt"),
      shaped("transferNumber", Form::kDialable),
      body("voice"),
      choice("voiceMode", {"hosted", "webhook"}),
      ranged("voiceSpeed", 0.5, 2.0),
      body("voicemailMessage"),
  };
}

// The https rule sits in itemForm, so CheckValue applies it element by element. If the second
// entry is an http address, the message names media_urls[1].
Param mediaUrls() {
  return {.name = "media_urls",
          .type = Type::kArray,
          .items = Type::kString,
          .itemForm = Form::kHttpsUrl};
}

// Shared by the service-wide and the per-agent webhook rows so that the two stay alike. Only url
// is required, and unlike the media fields it may be plain http.
std::vector<Param> hookFields() {
  return {ranged("contextLimit", 0, 1000), ranged("timeout", 1, 60),
          shaped("url", Form::kUrl, true)};
}

// Works in two steps: the literal rows first, then a pass that completes one row and settles where
// parameters travel. A row added to the literal list goes through that pass as well.
std::vector<Contract> makeContracts() {
  // The vector is local, but the views in it point at string literals, so the copies kept in the
  // table stay valid.
  const std::vector<std::string_view> sendStyles = {
      "slam",      "loud",        "gentle", "invisible", "confetti", "balloons",
      "fireworks", "celebration", "lasers", "spotlight", "echo",     "love"};
  // Columns are method, verb, path template, parameters and passThrough. The last is left out
  // except for update_agent, which names three body fields and lets other body members through
  // unchecked.
  std::vector<Contract> t = {
      {"tellwyn.usage", "GET", "/v1/usage", {}},
      {"tellwyn.usage_daily", "GET", "/v1/usage/daily", {whole("days", 1, 365)}},
      {"tellwyn.usage_monthly", "GET", "/v1/usage/monthly", {whole("months", 1, 24)}},
      {"tellwyn.usage_by_number", "GET", "/v1/usage/by-number", {}},
      {"tellwyn.usage_by_agent",
       "GET",
       "/v1/usage/by-agent",
       {choice("period", {"week", "month", "year"}, true, In::kQuery),
        {.name = "tz", .in = In::kQuery, .form = Form::kTimeZone}}},
      {"tellwyn.list_voices", "GET", "/v1/agents/voices", {}},
      {"tellwyn.list_agents", "GET", "/v1/agents", {offset()}},
      {"tellwyn.create_agent", "POST", "/v1/agents", agentFields()},
      {"tellwyn.get_agent", "GET", "/v1/agents/{agent_id}", {path("agent_id")}},
      {"tellwyn.update_agent",
       "PATCH",
       "/v1/agents/{agent_id}",
       {path("agent_id"), choice("modelTier", kModelTiers), body("systemPrompt"), body("voice")},
       true},
      {"tellwyn.delete_agent", "DELETE", "/v1/agents/{agent_id}", {path("agent_id")}},
      {"tellwyn.attach_number",
       "POST",
       "/v1/agents/{agent_id}/numbers",
       {path("agent_id"), required("numberId")}},
      {"tellwyn.detach_number",
       "DELETE",
       "/v1/agents/{agent_id}/numbers/{number_id}",
       {path("agent_id"), path("number_id")}},
      {"tellwyn.list_agent_conversations",
       "GET",
       "/v1/agents/{agent_id}/conversations",
       {path("agent_id"), limit(), offset()}},
      {"tellwyn.list_agent_calls",
       "GET",
       "/v1/agents/{agent_id}/calls",
       {path("agent_id"), limit(), offset()}},
      {"tellwyn.list_numbers", "GET", "/v1/numbers", {offset()}},
      {"tellwyn.buy_number",
       "POST",
       "/v1/numbers",
       {body("agentId"), shaped("areaCode", Form::kAreaCode),
        choice("country", {"US", "CA"}, true)}},
      {"tellwyn.get_number", "GET", "/v1/numbers/{number_id}", {path("number_id")}},
      {"tellwyn.release_number", "DELETE", "/v1/numbers/{number_id}", {path("number_id")}},
      {"tellwyn.list_number_messages",
       "GET",
       "/v1/numbers/{number_id}/messages",
       {path("number_id"), cursor("after"), cursor("before"), limit()}},
      {"tellwyn.list_number_calls",
       "GET",
       "/v1/numbers/{number_id}/calls",
       {path("number_id"), limit(), offset()}},
      {"tellwyn.get_contact_card",
       "GET",
       "/v1/numbers/{number_id}/contact-card",
       {path("number_id")}},
      {"tellwyn.set_contact_card",
       "PUT",
       "/v1/numbers/{number_id}/contact-card",
       {path("number_id"), shaped("avatarUrl", Form::kHttpsUrl), body("displayName"),
        body("firstName"), body("lastName")}},
      {"tellwyn.delete_contact_card",
       "DELETE",
       "/v1/numbers/{number_id}/contact-card",
       {path("number_id")}},
      {"tellwyn.send_message",
       "POST",
       "/v1/messages",
       {required("agent_id"), required("body"), shaped("from_number", Form::kE164),
        shaped("media_url", Form::kHttpsUrl), mediaUrls(), body("number_id"),
        body("reply_to_message_id"), choice("send_style", sendStyles),
        shaped("to_number", Form::kDialableOrGroup, true)}},
      {"tellwyn.react",
       "POST",
       "/v1/messages/{message_id}/reactions",
       {path("message_id"),
        choice("reaction", {"love", "like", "dislike", "laugh", "emphasize", "question"}, true)}},
      {"tellwyn.list_calls",
       "GET",
       "/v1/calls",
       {choice("direction", {"inbound", "outbound"}, false, In::kQuery), limit(), offset(),
        choice("status", {"in-progress", "completed", "failed"}, false, In::kQuery)}},
      {"tellwyn.place_call",
       "POST",
       "/v1/calls",
       {required("agentId"), body("fromNumberId"), body("initialGreeting"), body("systemPrompt"),
        shaped("toNumber", Form::kDialable, true), body("variables", Type::kObject),
        body("voice")}},
      {"tellwyn.get_call", "GET", "/v1/calls/{call_id}", {path("call_id")}},
      {"tellwyn.end_call", "POST", "/v1/calls/{call_id}/end", {path("call_id")}},
      {"tellwyn.get_transcript", "GET", "/v1/calls/{call_id}/transcript", {path("call_id")}},
      {"tellwyn.list_conversations", "GET", "/v1/conversations", {offset()}},
      {"tellwyn.get_conversation",
       "GET",
       "/v1/conversations/{conversation_id}",
       {path("conversation_id"), whole("message_limit", 0, 200)}},
      {"tellwyn.update_conversation",
       "PATCH",
       "/v1/conversations/{conversation_id}",
       {path("conversation_id"), body("metadata", Type::kObject, true)}},
      {"tellwyn.list_conversation_messages",
       "GET",
       "/v1/conversations/{conversation_id}/messages",
       {path("conversation_id"), cursor("after"), cursor("before"), limit()}},
      {"tellwyn.typing",
       "POST",
       "/v1/conversations/{conversation_id}/typing",
       {path("conversation_id")}},
      {"tellwyn.set_background",
       "POST",
       "/v1/conversations/{conversation_id}/background",
       {path("conversation_id"), shaped("image_url", Form::kHttpsUrl, true)}},
      {"tellwyn.clear_background",
       "DELETE",
       "/v1/conversations/{conversation_id}/background",
       {path("conversation_id")}},
      {"tellwyn.list_contacts",
       "GET",
       "/v1/contacts",
       {limit(), offset(), {.name = "search", .in = In::kQuery}}},
      {"tellwyn.create_contact",
       "POST",
       "/v1/contacts",
       {shaped("email", Form::kEmail), required("name"), body("notes"),
        shaped("phoneNumber", Form::kE164, true)}},
      {"tellwyn.get_contact", "GET", "/v1/contacts/{contact_id}", {path("contact_id")}},
      {"tellwyn.update_contact",
       "PATCH",
       "/v1/contacts/{contact_id}",
       {path("contact_id"), shaped("email", Form::kEmail), body("name"), body("notes"),
        shaped("phoneNumber", Form::kE164)}},
      {"tellwyn.delete_contact", "DELETE", "/v1/contacts/{contact_id}", {path("contact_id")}},
      {"tellwyn.get_webhook", "GET", "/v1/webhooks", {}},
      {"tellwyn.set_webhook", "POST", "/v1/webhooks", hookFields()},
      {"tellwyn.delete_webhook", "DELETE", "/v1/webhooks", {}},
      {"tellwyn.list_webhook_deliveries",
       "GET",
       "/v1/webhooks/deliveries",
       {hours(), limit(), offset()}},
      {"tellwyn.webhook_delivery_stats", "GET", "/v1/webhooks/deliveries/stats", {hours()}},
      {"tellwyn.test_webhook",
       "POST",
       "/v1/webhooks/test",
       {{.name = "agentId", .in = In::kQuery}}},
      {"tellwyn.get_agent_webhook", "GET", "/v1/agents/{agent_id}/webhook", {path("agent_id")}},
      {"tellwyn.set_agent_webhook", "POST", "/v1/agents/{agent_id}/webhook", {}},
      {"tellwyn.delete_agent_webhook",
       "DELETE",
       "/v1/agents/{agent_id}/webhook",
       {path("agent_id")}},
  };
  for (Contract& c : t) {
    // This row is written with an empty parameter list and filled here, because its path parameter
    // has to be joined to the shared list. The result is agent_id, contextLimit, timeout, url.
    if (c.method == "tellwyn.set_agent_webhook") {
      c.params = hookFields();
      c.params.insert(c.params.begin(), path("agent_id"));
    }
    // Parameters that are not in the path travel in the query for GET and DELETE.
    if (c.verb == "GET" || c.verb == "DELETE") {
      // Without this, a GET row built with body() would have its parameter looked up in the
      // request body and refused in the query. Path parameters keep their place. A POST is not
      // touched, which is why test_webhook states the query for agentId in its row.
      for (Param& p : c.params) {
        if (p.in == In::kBody) p.in = In::kQuery;
      }
    }
  }
  return t;
}

// kindWord names a JSON value's kind in the words of TypeName ("boolean", not Go's "bool").
std::string_view kindWord(json::Kind k) {
  // CheckValue compares these words with those of TypeName to decide whether a type matches, so
  // the spellings in the two functions must stay identical.
  switch (k) {
    case json::Kind::kString:
      return "string";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kBool:
      return "boolean";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
    // TypeName has no word "null", so a null that reaches CheckValue fails for any declared type.
    case json::Kind::kNull:
      break;
  }
  return "null";
}

// Empty text is refused, which lets callers convert or index the result. The cast is needed
// because isdigit is undefined for negative char values, which bytes above 127 can be.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    return std::isdigit(static_cast<unsigned char>(ch));
  });
}

// Prints bounds without a fraction where there is none: 200.0 gives "200", while 0.5 takes the
// second branch. The 1e15 limit keeps the cast within long long and also diverts infinity, which
// equals its own floor.
std::string number(double d) {
  return d == std::floor(d) && std::fabs(d) < 1e15 ? fmt::format("{}", static_cast<long long>(d))
                                                   : fmt::format("{}", d);
}

// Matches the shape of the text and does no calendar arithmetic, in line with the pattern in
// Describe. The shortest accepted text has 20 characters: 19 for date and time, then Z.
bool isoTime(std::string_view s) {
  // 2026-01-02T03:04:05 then an optional fraction, then Z or +hh:mm / -hh:mm.
  if (s.size() < 20) return false;
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The length test above guarantees 19 characters, so s[i] stays in range. A 'd' in the shape
  // stands for a digit and other characters must match exactly, including the capital T.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok =
        shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == shape[i];
    if (!ok) return false;
  }
  std::string_view rest = s.substr(shape.size());
  if (rest.starts_with('.')) {
    // n starts after the dot and stops at the first non-digit. For ".250+02:00" it ends at 4 and
    // leaves "+02:00"; for ".Z" it stays 1, and a dot without digits is refused.
    std::size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  // The size test comes first so that the indexes below it exist. The sign, two digits, a colon
  // and two digits make up the six characters.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2)) &&
         rest[3] == ':' && digits(rest.substr(4, 2));
}

// The last stage for both plain text and unquoted JSON strings. Returns nothing when the text
// fits. Choices are tested before the form, so a parameter that has both must satisfy both.
std::optional<std::string> checkForm(const Param& p, Form form, std::string_view s) {
  // Not for kAny, kWhole or kRange: Describe has no words for them, and the sentence would have a
  // gap.
  auto bad = [&](Form f) {
    return fmt::format("field {} must be {}, not {:?}", p.name, Describe(f).words, s);
  };
  // The comparison is exact and case-sensitive: "Turbo" is not "turbo".
  if (!p.oneOf.empty() && std::find(p.oneOf.begin(), p.oneOf.end(), s) == p.oneOf.end()) {
    return fmt::format("field {} must be one of {}, not {:?}", p.name, fmt::join(p.oneOf, ", "), s);
  }
  switch (form) {
    case Form::kAny:
    case Form::kRange:
      return std::nullopt;
    case Form::kWhole: {
      // The order protects std::stod: digits rules out text it cannot parse, and 12 digits cannot
      // overflow a double. With limit's bounds 1 and 200, "0" and "201" fail on range and "30.0"
      // fails on the dot.
      if (!digits(s) || s.size() > 12 || std::stod(std::string(s)) < p.lo ||
          std::stod(std::string(s)) > p.hi) {
        return fmt::format("field {} must be a whole number from {} to {}, not {:?}", p.name,
                           number(p.lo), number(p.hi), s);
      }
      return std::nullopt;
    }
    case Form::kDialableOrGroup:
      // Group ids must be accepted before the number checks below, which would refuse them for
      // lacking a plus sign. The size test asks for at least one character after the prefix.
      if (s.starts_with("grp_") && s.size() > 4) return std::nullopt;
      [[fallthrough]];
    case Form::kDialable:
      // Runs before the E.164 test so that "911" is reported as blocked. The other way round, it
      // would be reported as a badly written number.
      if (Blocked(s)) {
        return fmt::format(
            "{} {} is blocked: emergency (911), N11 and crisis numbers cannot be called or "
            "texted",
            p.name, s);
      }
      [[fallthrough]];
    case Form::kE164:
      // Three forms end here, and the message uses the plain E.164 words for all of them, because
      // the blocked numbers have been dealt with above.
      if (!IsE164(s)) return bad(Form::kE164);
      return std::nullopt;
    case Form::kIsoTime:
      if (!isoTime(s)) return bad(form);
      return std::nullopt;
    case Form::kAreaCode:
      if (s.size() != 3 || !digits(s) || s[0] == '0' || s[0] == '1') return bad(form);
      return std::nullopt;
    case Form::kUrl:
      if ((!s.starts_with("https://") || s.size() == 8) &&
          (!s.starts_with("http://") || s.size() == 7)) {
        return bad(form);
      }
      return std::nullopt;
    case Form::kHttpsUrl:
      if (!s.starts_with("https://") || s.size() == 8) return bad(form);
      return std::nullopt;
    case Form::kTimeZone: {
      // The search for a slash comes first because front() and back() are undefined on empty text.
      // "America/New_York" passes; "/New_York" and "America" do not.
      bool ok = s == "UTC" || (s.find('/') != std::string_view::npos && s.front() != '/' &&
                               s.back() != '/' && std::all_of(s.begin(), s.end(), [](char ch) {
                                 return std::isalnum(static_cast<unsigned char>(ch)) || ch == '/' ||
                                        ch == '_' || ch == '-' || ch == '+';
                               }));
      if (!ok) return bad(form);
      return std::nullopt;
    }
    case Form::kEmail: {
      auto at = s.find('@');
      // Needs something before the first '@' and a dot somewhere after it. Describe publishes no
      // pattern for this form, only the "email" format.
      if (at == 0 || at == std::string_view::npos || s.find('.', at) == std::string_view::npos) {
        return bad(form);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// A function-local static is built once, even when several threads make the first call. The
// pointers that ContractFor returns stay good because the table is const and never rebuilt.
const std::vector<Contract>& Contracts() {
  static const std::vector<Contract> table = makeContracts();
  return table;
}

// Returns null for a name that is not in the table. The match is exact, with the "tellwyn."
// prefix.
const Contract* ContractFor(std::string_view method) {
  for (const Contract& c : Contracts()) {
    if (c.method == method) return &c;
  }
  return nullptr;
}

const Param* ParamFor(const Contract& c, std::string_view name) {
  for (const Param& p : c.params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kNumber:
      return "number";
    case Type::kBoolean:
      return "boolean";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "?";
}

// The wire type of a whole() parameter is left at string, so TypeName would tell callers to quote
// the number, which CheckPayload refuses.
std::string_view PayloadType(const Param& p) {
  return p.form == Form::kWhole ? "integer" : TypeName(p.type);
}

// In the patterns, (?!.11) looks ahead and refuses a group whose last two digits are 11. It stands
// before the area code and again before the exchange, which matches the nxx test in IsE164.
FormInfo Describe(Form f) {
  // The patterns say exactly what CheckForm accepts (contract_test holds them to it), except
  // that no pattern can list the blocked numbers.
  constexpr std::string_view kE164Pattern =
      R"(^\+(1(?!.11)[2-9][0-9]{2}(?!.11)[2-9][0-9]{6}|[2-9][0-9]{7,14})$)";
  // kWhole and kRange have no fixed wording, since their messages need the bounds of the
  // parameter. checkForm and CheckValue write those themselves.
  switch (f) {
    case Form::kAny:
    case Form::kWhole:
    case Form::kRange:
      return {};
    case Form::kE164:
      return {"an E.164 number such as +14155551234", kE164Pattern, ""};
    case Form::kDialable:
      return {"an E.164 number such as +14155551234 (not an emergency, N11 or crisis number)",
              kE164Pattern, ""};
    case Form::kDialableOrGroup:
      return {
          "an E.164 number such as +14155551234 (not an emergency, N11 or crisis number) or an "
          "iMessage group id grp_...",
          R"(^(\+(1(?!.11)[2-9][0-9]{2}(?!.11)[2-9][0-9]{6}|[2-9][0-9]{7,14})|grp_.+)$)", ""};
    case Form::kIsoTime:
      return {"an ISO 8601 time such as 2026-01-02T03:04:05Z",
              R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
              R"((\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$)",
              "date-time"};
    case Form::kAreaCode:
      return {"a 3-digit area code such as \"415\"", "^[2-9][0-9]{2}$", ""};
    case Form::kUrl:
      return {"an http:// or https:// URL", "^https?://.", "uri"};
    case Form::kHttpsUrl:
      return {"an https:// URL", "^https://.", "uri"};
    case Form::kTimeZone:
      return {"an IANA time zone such as America/New_York",
              "^(UTC|[A-Za-z0-9_+-][A-Za-z0-9_+/-]*/[A-Za-z0-9_+/-]*[A-Za-z0-9_+-])$", ""};
    case Form::kEmail:
      return {"an email address", "", "email"};
  }
  return {};
}

bool IsE164(std::string_view s) {
  // The size test guards s[1]. From here on the text is known to be a plus and digits, which the
  // tests below rely on.
  if (s.size() < 2 || s[0] != '+' || s[1] == '0' || !digits(s.substr(1))) return false;
  std::string_view rest = s.substr(1);
  // Outside North America only the length, country code included, is tested: 8 to 15 digits.
  if (rest[0] != '1') return rest.size() >= 8 && rest.size() <= 15;
  // North America: an area code and an exchange, each a digit from 2 to 9 and two more but
  // not N11 (those are service codes), then four digits.
  auto nxx = [](std::string_view d) { return d[0] >= '2' && !(d[1] == '1' && d[2] == '1'); };
  // The length test must stay first, because substr(4, 3) and the indexes in nxx need the full 11
  // digits. For +14155551234 the groups are "415" and "555".
  return rest.size() == 11 && nxx(rest.substr(1, 3)) && nxx(rest.substr(4, 3));
}

bool Blocked(std::string_view s) {
  std::string_view n = s;
  // "+1" is tried before "+", or the country code would be left on and "+1911" would not come down
  // to "911". A leading 1 without a plus is kept.
  if (n.starts_with("+1")) {
    n.remove_prefix(2);
  } else if (n.starts_with('+')) {
    n.remove_prefix(1);
  }
  // 211 to 911: information, relay and emergency services.
  if (n.size() == 3 && n[0] >= '2' && n[0] <= '9' && n.substr(1) == "11") return true;
  static const std::string_view crisis[] = {
      "988",         // Suicide and Crisis Lifeline
      "112",         // emergency, outside North America
      "741741",      // Crisis Text Line
      "8002738255",  // Lifeline, the former number
      "8007997233",  // Domestic Violence Hotline
      "8006564673",  // Sexual Assault Hotline
  };
  // The whole remaining number must equal an entry. "+18002738255" is reduced to the ten digits
  // and matches, while a longer number that merely starts with 988 does not.
  return std::find(std::begin(crisis), std::end(crisis), n) != std::end(crisis);
}

std::optional<std::string> CheckText(const Param& p, std::string_view text) {
  return checkForm(p, p.form, text);
}

// Callers treat null as an absent member before they come here, so a null reaches this function as
// an array element, and is then refused as the wrong type.
std::optional<std::string> CheckValue(const Param& p, std::string_view value) {
  json::Kind kind = json::KindOf(value);
  if (TypeName(p.type) != kindWord(kind)) {
    return fmt::format("field {} must be {} {}, not {}", p.name,
                       p.type == Type::kArray || p.type == Type::kObject ? "an" : "a",
                       TypeName(p.type), kindWord(kind));
  }
  switch (kind) {
    case json::Kind::kNumber: {
      // Plain numbers have no bounds, and their lo and hi are both 0. Without this test every
      // number but zero would be refused.
      if (p.form != Form::kRange) return std::nullopt;
      // strtod, not from_chars: it gives the infinity or zero that an exponent out of range
      // stands for, which the bounds then refuse or accept.
      std::string text(value);
      // strtod needs a terminated string, which a view does not promise; hence the copy. An
      // exponent such as 1e999 becomes infinity and fails the upper bound.
      double d = std::strtod(text.c_str(), nullptr);
      if (d < p.lo || d > p.hi) {
        return fmt::format("field {} must be from {} to {}, not {}", p.name, number(p.lo),
                           number(p.hi), number(d));
      }
      return std::nullopt;
    }
    case json::Kind::kString: {
      auto text = json::Unquote(value);
      if (!text) return fmt::format("field {} is not a JSON string: {}", p.name, text.error().text);
      // The form is tested on the unquoted text, so the choices and patterns never see the JSON
      // quotes.
      return checkForm(p, p.form, *text);
    }
    case json::Kind::kArray: {
      auto elements = json::Elements(value);
      if (!elements) return fmt::format("field {}: {}", p.name, elements.error().text);
      for (std::size_t i = 0; i < elements->size(); ++i) {
        // The parameter holds only a view of this string, so it has to outlive the recursive call.
        // The returned message owns its text.
        std::string name = fmt::format("{}[{}]", p.name, i);
        // Choices and bounds are not passed on. An itemForm of kRange or kWhole would be tested
        // against the default bounds, 0 to 0.
        Param element{.name = name, .type = p.items, .form = p.itemForm};
        if (auto why = CheckValue(element, (*elements)[i])) return why;
      }
      return std::nullopt;
    }
    // Booleans and objects have nothing beyond their type to check, so the contents of metadata
    // and variables are not looked at.
    default:
      return std::nullopt;
  }
}

namespace {

std::string unknownText(const Contract& c, const std::vector<std::string>& unknown) {
  std::vector<std::string_view> takes;
  for (const Param& p : c.params) {
    // The list leaves out path parameters, so a method that takes nothing but an id says "no other
    // fields".
    if (p.in != In::kPath) takes.push_back(p.name);
  }
  return fmt::format(
      "unknown field{} {} (this method takes {})", unknown.size() == 1 ? "" : "s",
      fmt::join(unknown, ", "),
      takes.empty() ? std::string("no other fields") : fmt::format("{}", fmt::join(takes, ", ")));
}

}  // namespace

std::optional<std::string> CheckPayload(const Contract& c, std::string_view payload) {
  auto fail = [&](std::string text) { return fmt::format("{}: {}", c.method, text); };
  std::map<std::string, std::string_view> members;
  // An empty payload is no error in itself. It leaves the map empty, and any required parameter is
  // then reported as missing.
  if (!payload.empty()) {
    // Validity is tested before the kind, so ObjectMap sees only valid objects. The wrapped Fail
    // gives both branches the same type, and its text is replaced by the message below.
    auto m =
        json::Valid(payload) && json::KindOf(payload) == json::Kind::kObject
            ? json::ObjectMap(payload)
            : base::Result<std::map<std::string, std::string_view>>(base::Fail("not an object"));
    if (!m) return fail("the arguments must be a JSON object");
    members = std::move(*m);
  }
  std::vector<std::string> unknown;
  for (const auto& [name, value] : members) {
    const Param* p = ParamFor(c, name);
    // A pass-through method lets body members through, never a query parameter of another name.
    if (p == nullptr && !c.passThrough) unknown.push_back(name);
  }
  if (!unknown.empty()) return fail(unknownText(c, unknown));
  for (const Param& p : c.params) {
    auto it = members.find(std::string(p.name));
    // An explicit null counts as absent: it is skipped for an optional field and reported as
    // missing for a required one.
    bool present = it != members.end() && json::KindOf(it->second) != json::Kind::kNull;
    if (!present) {
      if (p.required) return fail(fmt::format("missing required field {}", p.name));
      continue;
    }
    std::string_view value = it->second;
    json::Kind kind = json::KindOf(value);
    std::optional<std::string> problem;
    // The branches follow the form a caller writes. Body members are judged by JSON type, whole
    // numbers by their raw digits, and other path and query values must be JSON strings, unquoted
    // before the check.
    if (p.in == In::kBody) {
      problem = CheckValue(p, value);
    } else if (p.form == Form::kWhole) {
      // The app sends a number's text as it stands, so 30.0 or 3e1 would reach the broker as
      // such: only plain digits are whole numbers here.
      problem = kind == json::Kind::kNumber
                    ? CheckText(p, value)
                    : fmt::format("field {} must be an integer, not {}", p.name, kindWord(kind));
    } else if (kind != json::Kind::kString) {
      problem = fmt::format("field {} must be a string, not {}", p.name, kindWord(kind));
    } else {
      auto text = json::Unquote(value);
      if (!text) return fail(fmt::format("field {} is not a JSON string", p.name));
      // In a URL path these values would empty a segment or be taken as relative steps, so the
      // request could land on a different route.
      if (p.in == In::kPath && (text->empty() || *text == "." || *text == "..")) {
        problem = fmt::format("field {} must not be empty, \".\" or \"..\"", p.name);
      } else {
        problem = CheckText(p, *text);
      }
    }
    if (problem) return fail(*problem);
  }
  return std::nullopt;
}

// Judges a request after it has been split, so whole numbers arrive here as query text and not as
// JSON numbers. Otherwise the order is that of CheckPayload: unknown names, then each parameter in
// turn.
std::optional<std::string> Check(const Contract& c, const Request& r) {
  auto fail = [&](std::string text) { return fmt::format("{}: {}", c.method, text); };
  // Name and place must both fit. A body member called "limit" is unknown on a method that takes
  // limit in the query.
  auto declared = [&](std::string_view name, In in) {
    return std::any_of(c.params.begin(), c.params.end(),
                       [&](const Param& p) { return p.name == name && p.in == in; });
  };
  // A list, unlike the map in CheckPayload, keeps duplicate members, so the lookup below can
  // choose the first.
  std::vector<json::Member> body;
  if (!r.body.empty()) {
    if (!json::Valid(r.body) || json::KindOf(r.body) != json::Kind::kObject) {
      return fail("the request body must be a JSON object");
    }
    auto members = json::Members(r.body);
    if (!members) return fail("the request body must be a JSON object");
    body = std::move(*members);
  }
  // Unknown fields first: a misspelt name explains a "missing" one.
  std::vector<std::string> unknown;
  for (const auto& [k, v] : r.query) {
    if (!declared(k, In::kQuery)) unknown.push_back(k);
  }
  // passThrough excuses body members only; the query loop above runs for every method.
  if (!c.passThrough) {
    for (const json::Member& m : body) {
      if (!declared(m.name, In::kBody)) unknown.push_back(m.name);
    }
  }
  if (!unknown.empty()) return fail(unknownText(c, unknown));
  for (const Param& p : c.params) {
    std::optional<std::string> problem;
    bool present = false;
    switch (p.in) {
      case In::kPath:
        present = true;
        break;
      case In::kQuery: {
        auto it = r.query.find(std::string(p.name));
        // An empty query text counts as absent, so "limit=" is ignored, while an empty required
        // parameter such as period is reported as missing.
        present = it != r.query.end() && !it->second.empty();
        if (present) problem = CheckText(p, it->second);
        break;
      }
      case In::kBody: {
        // The first of duplicate members counts, as in the sandbox's own lookups.
        auto it = std::find_if(body.begin(), body.end(),
                               [&](const json::Member& m) { return m.name == p.name; });
        present = it != body.end() && json::KindOf(it->value) != json::Kind::kNull;
        if (present) problem = CheckValue(p, it->value);
        break;
      }
    }
    if (!present && p.required) return fail(fmt::format("missing required field {}", p.name));
    if (problem) return fail(*problem);
  }
  return std::nullopt;
}

}  // namespace tellwyn::methods
